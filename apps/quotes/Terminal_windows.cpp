/*
 * Implements the platform layer on Win32, with a critical section for the lock, auto-reset events
 * for wake-ups, and console modes plus virtual-terminal sequences for the full-screen view.
 * OpenScreen saves the console's modes and output code page in globals, switches them and marks
 * the view open. RestoreConsole puts them back, called by ConsoleScreen's destructor or by the
 * control handler, whichever comes first. Both callers hold screenLock, as Draw does, so a restore
 * never lands inside a frame. Wait turns console input records into queued keys, and Wake ends it
 * through a second event.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "Terminal.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace nvx {

void UseExactOutput()
{
    // Text already buffered has to leave under the old mode, because _setmode changes the
    // translation for whatever is flushed after it.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

void SleepSeconds(double seconds)
{
    // Rounds to the nearest millisecond: 0.25 becomes 250.5, cut to 250, and 0.0004 becomes 0.9,
    // cut to 0.
    Sleep(static_cast<DWORD>(seconds * 1000.0 + 0.5));
}

bool StandardStreamsAreTerminal()
{
    // GetConsoleMode succeeds only for a console handle, so a redirected file or pipe gives false;
    // the mode it reads is not used.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) &&
           GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

struct Lock::State {
    CRITICAL_SECTION section;
};
Lock::Lock() : state_(std::make_unique<State>())
{
    InitializeCriticalSection(&state_->section);
}
Lock::~Lock()
{
    DeleteCriticalSection(&state_->section);
}
void Lock::lock()
{
    EnterCriticalSection(&state_->section);
}
void Lock::unlock()
{
    LeaveCriticalSection(&state_->section);
}

struct Wakeup::State {
    HANDLE event;
};
// An auto-reset event: a wait takes the wake-up it ends.
Wakeup::Wakeup() : state_(std::make_unique<State>())
{
    state_->event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}
Wakeup::~Wakeup()
{
    CloseHandle(state_->event);
}
void Wakeup::Give()
{
    SetEvent(state_->event);
}
void Wakeup::Wait()
{
    WaitForSingleObject(state_->event, INFINITE);
}

namespace {

DWORD WINAPI RunBody(void* body)
{
    // Takes over the function that StartThread allocated, so it is freed when the body returns.
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
    return 0;
}

}  // namespace

// Console control events come on a thread the system makes; this one
// takes none.
void StartThread(std::function<void()> body)
{
    // On the heap because the new thread may first run after StartThread has returned and its
    // parameter is gone.
    auto* owned = new std::function<void()>(std::move(body));
    HANDLE thread = CreateThread(nullptr, 0, RunBody, owned, 0, nullptr);
    if (thread) {
        // Closing the handle does not stop the thread; it only gives up the means to wait for it.
        CloseHandle(thread);
    } else {
        // With no new thread the body runs on the caller's, and StartThread returns only when the
        // body does.
        RunBody(owned);
    }
}

namespace {

const char EnterView[] = "\x1b[?1049h\x1b[?25l";
const char LeaveView[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

// Held while the console is in use, so that Ctrl-C restores it between two
// of the main thread's screen operations, never inside one.
CRITICAL_SECTION screenLock;
// False before a view opens and again once it is restored, which makes a second RestoreConsole do
// nothing.
bool screenOpen = false;
HANDLE input, output;
DWORD savedInputMode, savedOutputMode;
UINT savedCodePage;

void WriteText(const std::string& text)
{
    DWORD written = 0;
    WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The caller must hold screenLock. LeaveView is written before the modes go back, since the saved
// output mode may not interpret its sequences.
void RestoreConsole()
{
    if (!screenOpen) return;
    WriteText(LeaveView);
    SetConsoleMode(input, savedInputMode);
    SetConsoleMode(output, savedOutputMode);
    SetConsoleOutputCP(savedCodePage);
    screenOpen = false;
}

// Runs on a thread of its own, so it restores the console and ends the
// process however long the provider calls' thread is in a call.
BOOL WINAPI RestoreOnStop(DWORD)
{
    // Waits for a Draw in progress to end; after that the main thread cannot write over the
    // restored console.
    EnterCriticalSection(&screenLock);  // kept: the process ends here
    RestoreConsole();
    ExitProcess(0);
}

class ConsoleScreen : public Screen {
public:
    ConsoleScreen(bool utf8, bool colour, HANDLE wake) : utf8_(utf8), colour_(colour), wake_(wake)
    {
    }

    ~ConsoleScreen() override
    {
        EnterCriticalSection(&screenLock);
        RestoreConsole();
        LeaveCriticalSection(&screenLock);
        SetConsoleCtrlHandler(RestoreOnStop, FALSE);
        CloseHandle(wake_);
    }

    bool Utf8() const override { return utf8_; }

    void Size(int& width, int& height) override
    {
        // Measures the visible window, not the whole buffer. Its edges are inclusive, so Left 0
        // and Right 79 give a width of 80.
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(output, &info);
        width = info.srWindow.Right - info.srWindow.Left + 1;
        height = info.srWindow.Bottom - info.srWindow.Top + 1;
    }

    // Each line is written in place and cleared after its text, in one
    // write: no flicker.
    void Draw(const std::vector<Line>& frame) override
    {
        std::string text;
        for (std::size_t row = 0; row < frame.size(); ++row) {
            text += "\x1b[" + std::to_string(row + 1) + ";1H";
            for (const Span& span : frame[row]) text += Attributes(span.style) + span.text;
            text += "\x1b[0m\x1b[K";
        }
        // Clears whatever a taller earlier frame left below the last row.
        text += "\x1b[J";
        EnterCriticalSection(&screenLock);
        WriteText(text);
        LeaveCriticalSection(&screenLock);
    }

    Key Wait(int timeoutMs) override
    {
        // One read can yield several keys; they are handed out one per call, and no new wait
        // starts until the queue is empty.
        if (pending_.empty()) {
            DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
            // Input comes first because the lowest signalled index is the one reported: with both
            // set, the keys are read now and the wake-up stays for the next Wait.
            HANDLE events[2] = {input, wake_};
            if (WaitForMultipleObjects(2, events, FALSE, timeout) != WAIT_OBJECT_0)
                return Key::None;
            INPUT_RECORD records[32];
            DWORD count = 0;
            if (!ReadConsoleInputW(input, records, 32, &count)) return Key::Quit;
            for (DWORD i = 0; i < count; ++i) {
                if (records[i].EventType == WINDOW_BUFFER_SIZE_EVENT)
                    pending_.push_back(Key::Resize);
                // Key releases are skipped, or each press would count twice.
                if (records[i].EventType != KEY_EVENT || !records[i].Event.KeyEvent.bKeyDown)
                    continue;
                wchar_t key = records[i].Event.KeyEvent.uChar.UnicodeChar;
                if (key == L'q' || key == L'Q') pending_.push_back(Key::Quit);
                if (key == L' ') pending_.push_back(Key::Pause);
                if (key == L'r' || key == L'R') pending_.push_back(Key::Refresh);
            }
        }
        // Other input (the mouse, focus) ends the wait early; the caller
        // waits again for the time left.
        if (pending_.empty()) return Key::None;
        Key key = pending_.front();
        pending_.pop_front();
        return key;
    }

    void Wake() override { SetEvent(wake_); }

private:
    // Every sequence starts with a reset, so a span never inherits bold, reverse or colour from
    // the one before it.
    std::string Attributes(Style style) const
    {
        switch (style) {
            case Style::Title:
                return "\x1b[0;1m";
            case Style::Up:
                return colour_ ? "\x1b[0;32m" : "\x1b[0m";
            case Style::Down:
            case Style::Failed:
                return colour_ ? "\x1b[0;31m" : "\x1b[0m";
            case Style::Flash:
                return "\x1b[0;1;7m";
            case Style::Plain:
                break;
        }
        return "\x1b[0m";
    }

    bool utf8_;
    bool colour_;
    HANDLE wake_;  // an auto-reset event
    std::deque<Key> pending_;
};

}  // namespace

std::unique_ptr<Screen> OpenScreen(bool colour, std::string& error)
{
    if (!StandardStreamsAreTerminal()) {
        error = "the live view needs a console on standard input and output";
        return nullptr;
    }
    // The lock is made once and never deleted, so it serves every screen opened later.
    static bool lockMade = false;
    if (!lockMade) {
        InitializeCriticalSection(&screenLock);
        lockMade = true;
    }
    input = GetStdHandle(STD_INPUT_HANDLE);
    output = GetStdHandle(STD_OUTPUT_HANDLE);
    GetConsoleMode(input, &savedInputMode);
    GetConsoleMode(output, &savedOutputMode);
    // Tried before any other setting is changed, so a failure here leaves nothing to restore.
    if (!SetConsoleMode(output, savedOutputMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        error = "this console does not take virtual-terminal sequences";
        return nullptr;
    }
    // Keys one at a time, unechoed; Ctrl-C still reaches RestoreOnStop.
    SetConsoleMode(input, ENABLE_WINDOW_INPUT | ENABLE_PROCESSED_INPUT);
    savedCodePage = GetConsoleOutputCP();
    bool utf8 = SetConsoleOutputCP(CP_UTF8) != 0;

    EnterCriticalSection(&screenLock);
    screenOpen = true;
    WriteText(EnterView);
    LeaveCriticalSection(&screenLock);
    // The handler uses screenLock and the saved modes, so these must be set up before it is
    // registered.
    SetConsoleCtrlHandler(RestoreOnStop, TRUE);
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return std::make_unique<ConsoleScreen>(utf8, colour, wake);
}

}  // namespace nvx
