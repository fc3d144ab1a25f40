// Provider processes on POSIX: pipe(2) both ways (a socket pair costs more
// per round trip), /bin/sh -c in a process group of its own, and on Linux
// PR_SET_PDEATHSIG so that the process dies with us even when we are killed
// with SIGKILL.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>

#include "ProcessPlatform.h"

namespace nvx {

struct ProcessChild {
    pid_t pid = -1;
    int input = -1;   // our end of its standard input: non-blocking
    int output = -1;  // our end of its standard output: non-blocking
};

namespace {

using Clock = std::chrono::steady_clock;

std::string Failure(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Milliseconds left, rounded up so that a wait never ends just short of
// the deadline; 0 when it has passed.
int MillisecondsLeft(ProcessDeadline deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000 * 1000 ? 1000 * 1000 : static_cast<int>(left);
}

// Our ends are close-on-exec, so no other child of this process holds a
// pipe open; and none sits on descriptors 0 to 2, where the child's dup2()
// would overwrite it.
bool AboveStandardDescriptors(int& descriptor)
{
    if (descriptor > STDERR_FILENO) return true;
    int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(descriptor);
    descriptor = moved;
    return moved >= 0;
}

bool MakePipe(int ends[2], std::string& why)
{
    if (pipe2(ends, O_CLOEXEC) != 0) {
        why = Failure("pipe");
        return false;
    }
    if (!AboveStandardDescriptors(ends[0]) || !AboveStandardDescriptors(ends[1])) {
        why = Failure("fcntl");
        if (ends[0] >= 0) close(ends[0]);
        if (ends[1] >= 0) close(ends[1]);
        return false;
    }
    return true;
}

void Close(int& descriptor)
{
    if (descriptor >= 0) close(descriptor);
    descriptor = -1;
}

// The process is the shell, which reports a command that died of signal N
// by ending with status 128 + N, unless it replaced itself with the
// command (dash does not).
void Describe(int status, ChildEnding& ending)
{
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    int signal = WIFSIGNALED(status)               ? WTERMSIG(status)
                 : code > 128 && code < 128 + NSIG ? code - 128
                                                   : 0;
    ending.crashed = signal != 0;
    ending.how =
        signal ? "signal " + std::to_string(signal) : "exit status " + std::to_string(code);
}

// Whether `pid` has ended, left unreaped: while it is a zombie its process
// group's number cannot be given to anyone else.
bool HasEnded(pid_t pid)
{
    siginfo_t info{};
    for (;;) {
        int done = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (done < 0 && errno == EINTR) continue;
        // ECHILD: the program reaped it itself; it has ended either way.
        return done < 0 || info.si_pid == pid;
    }
}

// A write to a pipe nobody reads raises SIGPIPE, which would kill the
// program: it is blocked in each thread that writes to a provider process,
// at its first write, and stays blocked there, since doing it around every
// write costs two system calls. A thread-directed signal stays with its
// thread, so the one a write raised is there to be taken back.
bool BlockPipeSignal()
{
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    return sigismember(&previous, SIGPIPE) == 1;
}

thread_local const bool programBlocksPipeSignal = BlockPipeSignal();

bool PipeSignalPending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

ProcessChild* LaunchChild(const std::string& command, std::string& why)
{
    // Made first: nothing can fail between the fork and handing it over.
    auto child = std::make_unique<ProcessChild>();
    int toChild[2], fromChild[2];
    if (!MakePipe(toChild, why)) return nullptr;
    if (!MakePipe(fromChild, why)) {
        close(toChild[0]);
        close(toChild[1]);
        return nullptr;
    }
    const char* text = command.c_str();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        setpgid(0, 0);
#if defined(__linux__)
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
#endif
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        execl("/bin/sh", "sh", "-c", text, static_cast<char*>(nullptr));
        _exit(127);
    }
    int forkError = errno;
    close(toChild[0]);
    close(fromChild[1]);
    if (pid < 0) {
        close(toChild[1]);
        close(fromChild[0]);
        errno = forkError;
        why = Failure("fork");
        return nullptr;
    }
    // Set on both sides, so the group exists whichever runs first.
    setpgid(pid, pid);
    fcntl(toChild[1], F_SETFL, fcntl(toChild[1], F_GETFL) | O_NONBLOCK);
    fcntl(fromChild[0], F_SETFL, fcntl(fromChild[0], F_GETFL) | O_NONBLOCK);
    *child = ProcessChild{pid, toChild[1], fromChild[0]};
    return child.release();
}

IoResult WriteToChild(ProcessChild& child, const char* data, std::size_t size,
                      ProcessDeadline deadline, std::string& why)
{
    // Known only when the program blocks SIGPIPE itself: then a pending one
    // may be its own.
    bool alreadyPending = programBlocksPipeSignal && PipeSignalPending();
    IoResult result = IoResult::Done;
    while (size > 0) {
        ssize_t written = write(child.input, data, size);
        if (written >= 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EPIPE) {
            result = IoResult::Closed;
            break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            why = Failure("write");
            result = IoResult::Failed;
            break;
        }
        pollfd room{child.input, POLLOUT, 0};
        int ready = poll(&room, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno != EINTR) {
            why = Failure("poll");
            result = IoResult::Failed;
            break;
        }
        if (ready == 0) {
            result = IoResult::TimedOut;
            break;
        }
    }
    // The signal this write raised, taken back.
    if (result == IoResult::Closed && !alreadyPending) {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        timespec now{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    return result;
}

IoResult ReadFromChild(ProcessChild& child, char* data, std::size_t size, std::size_t& got,
                       ProcessDeadline deadline, std::string& why)
{
    got = 0;
    // The reply is often there already: read first, and wait only when
    // there is nothing.
    for (;;) {
        ssize_t read = ::read(child.output, data, size);
        if (read > 0) {
            got = static_cast<std::size_t>(read);
            return IoResult::Done;
        }
        if (read == 0) return IoResult::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            why = Failure("read");
            return IoResult::Failed;
        }
        int left = MillisecondsLeft(deadline);
        if (left == 0) return IoResult::TimedOut;
        pollfd ready{child.output, POLLIN, 0};
        int count = poll(&ready, 1, left);
        if (count < 0 && errno != EINTR) {
            why = Failure("poll");
            return IoResult::Failed;
        }
        if (count == 0) return IoResult::TimedOut;
    }
}

ChildEnding EndChild(ProcessChild* child, ProcessDeadline endBy)
{
    Close(child->input);
    bool ended = HasEnded(child->pid);
    for (long pause = 1; !ended && Clock::now() < endBy; pause = pause < 32 ? pause * 2 : pause) {
        timespec interval{0, pause * 1000 * 1000};
        nanosleep(&interval, nullptr);
        ended = HasEnded(child->pid);
    }
    // Whatever it started goes with it, whether or not it ended on its own.
    kill(-child->pid, SIGKILL);
    if (!ended) kill(child->pid, SIGKILL);
    int status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(child->pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    Close(child->output);
    delete child;
    ChildEnding ending;
    ending.onItsOwn = ended;
    if (ended && reaped < 0) ending.how = "status unknown";
    if (ended && reaped >= 0) Describe(status, ending);
    return ending;
}

}  // namespace nvx
