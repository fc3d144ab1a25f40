// What nvx-quotes needs from the platform, one implementation per platform:
// Terminal_linux.cpp draws with ncurses, Terminal_windows.cpp with the
// console's virtual-terminal sequences.
#ifndef NVX_TOOLS_TERMINAL_H
#define NVX_TOOLS_TERMINAL_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "WatchView.h"

namespace nvx {

// Makes standard output write exactly the bytes it is given (Windows would
// turn the CSV's CRLF into CR CR LF).
void UseExactOutput();

void SleepSeconds(double seconds);

// True when standard input and standard output are both a terminal.
bool StandardStreamsAreTerminal();

// A lock for what the drawing thread and the provider calls' thread share.
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void lock();
    void unlock();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A wake-up that one thread gives and another waits for; one given while
// nobody waits is kept for the next wait, several count as one.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    void Give();
    void Wait();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Runs `body` on a thread of its own that takes no signals. It is never
// joined: it may be inside a provider call that never returns when the
// process ends.
void StartThread(std::function<void()> body);

enum class Key { None, Quit, Pause, Refresh, Resize };

// The full-screen view. While one is open the terminal is restored on every
// way out: closing it, Ctrl-C and SIGTERM (the process then exits with
// status 0, whatever the provider calls' thread is doing).
class Screen {
public:
    virtual ~Screen() = default;  // restores the terminal
    virtual bool Utf8() const = 0;
    virtual void Size(int& width, int& height) = 0;
    virtual void Draw(const std::vector<Line>& frame) = 0;
    // The next key or resize, waiting at most `timeoutMs` (negative: until
    // one comes); Key::None when the time ran out or Wake was called.
    virtual Key Wait(int timeoutMs) = 0;
    // Ends a Wait at once, or the next one; safe from any thread.
    virtual void Wake() = 0;
};

// Null, with `error` saying why, when the terminal cannot be used.
std::unique_ptr<Screen> OpenScreen(bool color, std::string& error);

}  // namespace nvx

#endif
