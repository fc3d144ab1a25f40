// What nvx-quotes needs from the platform, one implementation per platform:
// Terminal_linux.cpp draws with ncurses, Terminal_windows.cpp with the
// console's virtual-terminal sequences.
#ifndef NVX_TOOLS_TERMINAL_H
#define NVX_TOOLS_TERMINAL_H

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

enum class Key { None, Quit, Pause, Refresh, Resize };

// The full-screen view. While one is open the terminal is restored on every
// way out: closing it, Ctrl-C and SIGTERM (also while a provider call has
// not returned; the process then exits with status 0).
class Screen {
public:
    virtual ~Screen() = default;  // restores the terminal
    virtual bool Utf8() const = 0;
    virtual void Size(int& width, int& height) = 0;
    virtual void Draw(const std::vector<Line>& frame) = 0;
    // The next key or resize, waiting at most `timeoutMs` (negative: until
    // one comes); Key::None when the time ran out.
    virtual Key Wait(int timeoutMs) = 0;
};

// Null, with `error` saying why, when the terminal cannot be used.
std::unique_ptr<Screen> OpenScreen(bool color, std::string& error);

}  // namespace nvx

#endif
