#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "Terminal.h"

namespace nvx {

void UseExactOutput() {}

void SleepSeconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool StandardStreamsAreTerminal()
{
    return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
}

struct Lock::State {
    std::mutex mutex;
};
Lock::Lock() : state_(std::make_unique<State>()) {}
Lock::~Lock() = default;
void Lock::lock()
{
    state_->mutex.lock();
}
void Lock::unlock()
{
    state_->mutex.unlock();
}

struct Wakeup::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool given = false;
};
Wakeup::Wakeup() : state_(std::make_unique<State>()) {}
Wakeup::~Wakeup() = default;
void Wakeup::Give()
{
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->given = true;
    state_->changed.notify_one();
}
void Wakeup::Wait()
{
    std::unique_lock<std::mutex> hold(state_->mutex);
    state_->changed.wait(hold, [this] { return state_->given; });
    state_->given = false;
}

void StartThread(std::function<void()> body)
{
    // Created with every signal blocked, which it keeps: resizes and stop
    // signals go to the threads that wait for them.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    std::thread(std::move(body)).detach();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

namespace {

// Held while ncurses is in use, so that a stop signal restores the terminal
// between two of the main thread's screen operations, never inside one.
std::mutex screenLock;
bool screenOpen = false;

// Ctrl-C and SIGTERM are taken by a thread of their own, blocked in sigwait:
// a signal handler could not call endwin, and the process must end however
// long the provider calls' thread is in a call.
void RestoreOnStopSignal(sigset_t stopSignals)
{
    int received = 0;
    sigwait(&stopSignals, &received);
    screenLock.lock();  // kept: the process ends here
    if (screenOpen) endwin();
    _exit(0);
}

enum Colour : short { Green = 1, Red = 2 };

class CursesScreen : public Screen {
public:
    CursesScreen(SCREEN* screen, bool utf8, bool colour, sigset_t savedMask, int wakeRead,
                 int wakeWrite)
        : screen_(screen),
          utf8_(utf8),
          colour_(colour),
          savedMask_(savedMask),
          wakeRead_(wakeRead),
          wakeWrite_(wakeWrite)
    {
    }

    ~CursesScreen() override
    {
        {
            std::lock_guard<std::mutex> hold(screenLock);
            endwin();
            delscreen(screen_);
            screenOpen = false;
        }
        pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
        close(wakeRead_);
        close(wakeWrite_);
    }

    bool Utf8() const override { return utf8_; }

    void Size(int& width, int& height) override
    {
        std::lock_guard<std::mutex> hold(screenLock);
        getmaxyx(stdscr, height, width);
    }

    void Draw(const std::vector<Line>& frame) override
    {
        std::lock_guard<std::mutex> hold(screenLock);
        // Only what changed reaches the terminal: no flicker.
        erase();
        for (std::size_t row = 0; row < frame.size(); ++row) {
            move(static_cast<int>(row), 0);
            for (const Span& span : frame[row]) {
                attrset(Attributes(span.style));
                addstr(span.text.c_str());
            }
        }
        attrset(A_NORMAL);
        refresh();
    }

    Key Wait(int timeoutMs) override
    {
        if (pending_.empty()) {
            pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
            // A resize interrupts the wait (ncurses' SIGWINCH handler), and
            // getch then reports it.
            int count = poll(ready, 2, timeoutMs);
            if (count < 0 && errno != EINTR) return Key::Quit;
            if (count > 0 && (ready[0].revents & (POLLHUP | POLLERR | POLLNVAL))) return Key::Quit;
            if (count > 0 && ready[1].revents) {
                char drained[64];
                while (read(wakeRead_, drained, sizeof drained) > 0) {
                }
            }
            std::lock_guard<std::mutex> hold(screenLock);
            for (int key; (key = getch()) != ERR;) {
                if (key == 'q' || key == 'Q') pending_.push_back(Key::Quit);
                if (key == ' ') pending_.push_back(Key::Pause);
                if (key == 'r' || key == 'R') pending_.push_back(Key::Refresh);
                if (key == KEY_RESIZE) pending_.push_back(Key::Resize);
            }
        }
        if (pending_.empty()) return Key::None;
        Key key = pending_.front();
        pending_.pop_front();
        return key;
    }

    void Wake() override
    {
        // The pipe holds plenty; when it is full a wake is on its way anyway.
        char one = 1;
        ssize_t written = write(wakeWrite_, &one, 1);
        (void)written;
    }

private:
    attr_t Attributes(Style style) const
    {
        switch (style) {
            case Style::Title:
                return A_BOLD;
            case Style::Up:
                return colour_ ? COLOR_PAIR(Green) : A_NORMAL;
            case Style::Down:
            case Style::Failed:
                return colour_ ? COLOR_PAIR(Red) : A_NORMAL;
            case Style::Flash:
                return A_REVERSE | A_BOLD;
            case Style::Plain:
                break;
        }
        return A_NORMAL;
    }

    SCREEN* screen_;
    bool utf8_;
    bool colour_;
    sigset_t savedMask_;
    int wakeRead_, wakeWrite_;
    std::deque<Key> pending_;
};

}  // namespace

std::unique_ptr<Screen> OpenScreen(bool colour, std::string& error)
{
    if (!StandardStreamsAreTerminal()) {
        error = "the live view needs a terminal on standard input and output";
        return nullptr;
    }
    // The character set only: numbers are written in the C locale's form.
    std::setlocale(LC_CTYPE, "");
    bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

    // The signal thread starts with every signal blocked, so that SIGWINCH
    // still interrupts the main thread's wait; the main thread then blocks
    // only the stop signals.
    sigset_t all, stopSignals, savedMask;
    sigfillset(&all);
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_SETMASK, &all, &savedMask);
    static bool signalThreadStarted = false;
    if (!signalThreadStarted) {
        std::thread(RestoreOnStopSignal, stopSignals).detach();
        signalThreadStarted = true;
    }
    sigset_t mainMask = savedMask;
    sigaddset(&mainMask, SIGINT);
    sigaddset(&mainMask, SIGTERM);
    pthread_sigmask(SIG_SETMASK, &mainMask, nullptr);

    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(screenLock);
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (!screen) {
        pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
        close(wake[0]);
        close(wake[1]);
        const char* term = std::getenv("TERM");
        error = std::string("cannot use the terminal type \"") + (term ? term : "") +
                "\" (is TERM set?)";
        return nullptr;
    }
    screenOpen = true;
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
    bool useColour = colour && has_colors();
    if (useColour) {
        start_color();
        use_default_colors();
        init_pair(Green, COLOR_GREEN, -1);
        init_pair(Red, COLOR_RED, -1);
    }
    return std::make_unique<CursesScreen>(screen, utf8, useColour, savedMask, wake[0], wake[1]);
}

}  // namespace nvx
