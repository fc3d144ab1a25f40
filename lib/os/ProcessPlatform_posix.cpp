// Sandboxed processes on POSIX. The process we start (the keeper) sets up
// the sandbox and runs a small init of ours, which starts the provider,
// reaps whatever ends inside, and tells us the provider's own ending over a
// status pipe. The init holds the read end of a lifeline pipe whose write
// end only this process holds: end of file on it means that we are gone or
// that the sandbox is to end, whichever thread or signal did it.
//
// On Linux the init is process 1 of a PID namespace of its own (in a user
// namespace of its own when we are not root): when it ends, the kernel ends
// everything in the namespace, and nothing inside can signal it. Where
// namespaces are refused, or NVX_SANDBOX=fallback asks for it, the keeper is
// the init itself, a child subreaper: whatever leaves the provider's process
// group is still its descendant, and it kills all of them before it ends.
//
// Between fork and exec only async-signal-safe calls: the program that
// starts a sandbox may have other threads.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "ProcessPlatform.h"

extern char** environ;

namespace nvx {

namespace {

using Clock = std::chrono::steady_clock;

// A thread of ours takes none of the program's signals: a program may wait
// for them in a thread of its choosing, or count on them to interrupt one.
template <typename Body>
std::thread WithoutSignals(Body body)
{
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
        std::thread thread(body);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        return thread;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        throw;
    }
}

// Ends a sandbox whose reader is still waiting at its deadline, so that the
// reader can wait in a blocking read, which is the whole cost of a reply
// that is not there yet: no poll before it, no timer per call. A thread of
// its own looks at the deadline of the read in progress; while none is in
// progress it wakes now and then, and a read whose deadline comes before
// its next wake rings it.
class ReadWatch {
public:
    // `lifeline`: the descriptor that ends the sandbox when it closes;
    // `output`: the one read. Both stay open, and ours, for as long as this
    // watch.
    ReadWatch(int lifeline, int output)
        : lifeline_(lifeline), output_(output), thread_(WithoutSignals([this] { Run(); }))
    {
    }
    ~ReadWatch()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    void Begin(ProcessDeadline deadline)
    {
        std::int64_t at = deadline.time_since_epoch().count();
        deadline_.store(at);
        if (at < wakeAt_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            wake_.notify_one();
        }
    }

    // False when the deadline came first: the sandbox is ending.
    bool End() { return deadline_.exchange(Idle) != Passed; }

private:
    static constexpr std::int64_t Idle = INT64_MAX;
    static constexpr std::int64_t Passed = INT64_MIN;
    static constexpr std::chrono::seconds IdleWake{1};

    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            std::int64_t now = Clock::now().time_since_epoch().count();
            std::int64_t deadline = deadline_.load();
            bool inProgress = deadline != Idle && deadline != Passed;
            if (inProgress && now >= deadline) {
                if (deadline_.compare_exchange_strong(deadline, Passed)) EndSandbox();
                continue;
            }
            std::int64_t wakeAt = inProgress ? deadline : now + Clock::duration(IdleWake).count();
            wakeAt_.store(wakeAt);
            // A read begun since the look above may have missed the new
            // wake; it is seen here instead.
            if (deadline_.load() != deadline) continue;
            wake_.wait_until(lock, Clock::time_point(Clock::duration(wakeAt)));
        }
    }

    // The lifeline is replaced rather than closed, so that its number stays
    // taken until the sandbox's owner closes it; by a copy of the output,
    // which needs no descriptor to spare.
    void EndSandbox()
    {
        while (dup3(output_, lifeline_, O_CLOEXEC) < 0 && errno == EINTR) {
        }
    }

    const int lifeline_;
    const int output_;
    std::atomic<std::int64_t> deadline_{Idle};
    std::atomic<std::int64_t> wakeAt_{Idle};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

struct ProcessChild {
    pid_t keeper = -1;
    int input = -1;     // our end of its standard input: non-blocking
    int output = -1;    // our end of its standard output: blocking, for ReadWatch
    int lifeline = -1;  // closed to end the sandbox
    int status = -1;    // the init's reports
    unsigned long innerId = 0;
    bool ended = false;  // the init reported the provider's ending, or vanished
    bool statusKnown = false;
    int waitStatus = 0;
    // Reads that end the process at their deadline: the first few wait in
    // poll, and the rest are watched.
    int unwatchedReads = 0;
    std::unique_ptr<ReadWatch> watch;
};

namespace {

constexpr int UnwatchedReads = 8;

// The descriptors the keeper and the init run with; the provider gets only
// the first three.
constexpr int LifelineDescriptor = 3;
constexpr int StatusDescriptor = 4;

enum class SandboxMode { Namespaced, Fallback };

Status Failure(const char* stage, const std::string& subject, const char* call)
{
    const char* words = std::strerror(errno);
    return Status::Error(stage, subject, std::string(call) + ": " + words);
}

int MillisecondsLeft(ProcessDeadline deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000 * 1000 ? 1000 * 1000 : static_cast<int>(left);
}

void Close(int& descriptor)
{
    if (descriptor >= 0) close(descriptor);
    descriptor = -1;
}

// Our ends are close-on-exec, so no other child of this process keeps a
// pipe open once it runs a program.
bool MakePipe(int ends[2], const std::string& command, Status& status)
{
    if (pipe2(ends, O_CLOEXEC) != 0) {
        status = Failure("start", command, "pipe");
        return false;
    }
    return true;
}

// --- Async-signal-safe helpers, for the keeper and the init -----------------

bool WriteAll(int descriptor, const void* data, std::size_t size)
{
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = write(descriptor, at, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        at += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool WriteFile(const char* path, const char* text)
{
    int file = open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0) return false;
    bool written = WriteAll(file, text, std::strlen(text));
    close(file);
    return written;
}

char* FormatNumber(char* at, unsigned long number)
{
    char digits[24];
    int count = 0;
    do digits[count++] = static_cast<char>('0' + number % 10);
    while ((number /= 10) > 0);
    while (count > 0) *at++ = digits[--count];
    *at = '\0';
    return at;
}

unsigned long ParseNumber(const char* text, bool& ok)
{
    unsigned long number = 0;
    ok = *text != '\0';
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') {
            ok = false;
            return 0;
        }
        number = number * 10 + static_cast<unsigned long>(*text - '0');
    }
    return number;
}

// Calls `visit` with every numeric entry of the directory `path`, read with
// getdents64 into a buffer on the stack (opendir allocates).
template <typename Visit>
void ForEachNumberedEntry(const char* path, Visit visit)
{
#if defined(__linux__)
    int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return;
    alignas(8) char buffer[4096];
    for (;;) {
        long got = syscall(SYS_getdents64, directory, buffer, sizeof buffer);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            struct Entry {
                std::uint64_t inode;
                std::int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const Entry* entry = reinterpret_cast<const Entry*>(buffer + at);
            bool ok = false;
            unsigned long number = ParseNumber(entry->name, ok);
            if (ok && static_cast<int>(number) != directory) visit(number);
            at += entry->length;
        }
    }
    close(directory);
#else
    (void)path;
    (void)visit;
#endif
}

// Leaves open exactly descriptors 0 to `last`.
void CloseDescriptorsAbove(int last)
{
#if defined(SYS_close_range)
    if (syscall(SYS_close_range, static_cast<unsigned>(last + 1), ~0U, 0) == 0) return;
#endif
    ForEachNumberedEntry("/proc/self/fd", [last](unsigned long descriptor) {
        if (descriptor > static_cast<unsigned long>(last)) close(static_cast<int>(descriptor));
    });
}

// Default dispositions and an empty mask: what a program expects to start
// with, whatever the program that started the sandbox set for itself.
void ResetSignals()
{
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Puts `sources` on descriptors 0, 1, 2, ... in order, by way of
// descriptors above all of them, so that no move overwrites another's
// source.
void ArrangeDescriptors(const int* sources, int count)
{
    int moved[8];
    for (int i = 0; i < count; ++i) moved[i] = fcntl(sources[i], F_DUPFD, 64);
    for (int i = 0; i < count; ++i) {
        if (moved[i] < 0) {
            close(i);  // not ours to hand on, whatever it is
            continue;
        }
        dup2(moved[i], i);
        close(moved[i]);
    }
    CloseDescriptorsAbove(count - 1);
}

// The parent of process `pid` from /proc/<pid>/stat; 0 when unknown.
unsigned long ParentOf(unsigned long pid)
{
    char path[48] = "/proc/";
    char* end = FormatNumber(path + 6, pid);
    std::memcpy(end, "/stat", 6);
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    char stat[512];
    ssize_t got = read(file, stat, sizeof stat - 1);
    close(file);
    if (got <= 0) return 0;
    stat[got] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, ')' too.
    const char* at = std::strrchr(stat, ')');
    if (!at || at[1] != ' ' || at[2] == '\0' || at[3] != ' ') return 0;
    unsigned long parent = 0;
    for (at += 4; *at >= '0' && *at <= '9'; ++at)
        parent = parent * 10 + static_cast<unsigned long>(*at - '0');
    return parent;
}

// The fallback init's end: kills the provider's group and every process
// that has become our child (as a subreaper, everything the provider
// started becomes ours when its parent dies), until none is left.
void KillDescendants(pid_t provider)
{
    unsigned long self = static_cast<unsigned long>(getpid());
    for (;;) {
        kill(-provider, SIGKILL);
        ForEachNumberedEntry("/proc", [self](unsigned long pid) {
            if (ParentOf(pid) == self) kill(static_cast<pid_t>(pid), SIGKILL);
        });
        pid_t done;
        while ((done = waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        if (done < 0 && errno == ECHILD) return;
        timespec pause{0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

volatile sig_atomic_t initToldToEnd = 0;

void OnChildEnded(int) {}

void OnInitToldToEnd(int)
{
    initToldToEnd = 1;
}

[[noreturn]] void RunProvider(const ChildProgram& program, const char* const* argv,
                              char* const* environment, bool ownGroup)
{
    if (ownGroup) setpgid(0, 0);
    ResetSignals();
    close(LifelineDescriptor);
    close(StatusDescriptor);
    if (program.body) {
        environ = const_cast<char**>(environment);
        _exit(program.body(program.context));
    }
    execve("/bin/sh", const_cast<char* const*>(argv), environment);
    _exit(127);
}

// The init: starts the provider, reports it, reaps everything that ends
// below it, and returns once the provider has ended (reported) or the
// lifeline has closed. Returns the provider's id, 0 when it never started.
pid_t RunInit(const ChildProgram& program, const char* const* argv, char* const* environment,
              SandboxMode mode)
{
    bool namespaced = mode == SandboxMode::Namespaced;
    sigset_t childSignal, waiting;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignal, &waiting);
    sigdelset(&waiting, SIGCHLD);
    struct sigaction action {};
    action.sa_handler = OnChildEnded;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
    action.sa_handler = OnInitToldToEnd;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);

    pid_t provider = fork();
    if (provider < 0) return 0;
    if (provider == 0) RunProvider(program, argv, environment, !namespaced);
    // Only the provider holds its pipes: its output ends when it closes it.
    for (int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) close(descriptor);
    // Set on both sides, so the group exists whichever runs first.
    if (!namespaced) setpgid(provider, provider);
    // The provider as it sees itself.
    std::int32_t started = provider;
    if (!WriteAll(StatusDescriptor, &started, sizeof started)) return provider;

    for (;;) {
        int status = 0;
        pid_t done;
        while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
            if (done != provider) continue;
            std::int32_t ending = status;
            WriteAll(StatusDescriptor, &ending, sizeof ending);
            return provider;
        }
        if (initToldToEnd) return provider;
        pollfd lifeline{LifelineDescriptor, POLLIN, 0};
        int ready = ppoll(&lifeline, 1, nullptr, &waiting);
        // Nothing is ever written into the lifeline: readable means closed.
        if (ready > 0) return provider;
    }
}

void WriteIdentityMap(const char* path, unsigned long id)
{
    char map[64];
    char* at = FormatNumber(map, id);
    *at++ = ' ';
    at = FormatNumber(at, id);
    std::memcpy(at, " 1\n", 4);
    WriteFile(path, map);
}

// A PID namespace of our own, in a user namespace of its own, root or not,
// so that what runs inside holds no capability over the processes outside
// (a program of ours that is not dumpable stays out of its reach through
// /proc); our own ids keep their numbers inside. Root without user
// namespaces gets the PID namespace alone.
bool EnterPidNamespace()
{
#if defined(__linux__)
    uid_t user = geteuid();
    gid_t group = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
        return user == 0 && unshare(CLONE_NEWPID) == 0;
    // The namespace is ours from here on, mapped or not: unmapped, the
    // provider runs as the overflow user and says what it cannot open. A
    // program that keeps others out of its /proc files (not dumpable) keeps
    // us out of these too, for as long as it takes to write them.
    int dumpable = prctl(PR_GET_DUMPABLE);
    if (dumpable == 0) prctl(PR_SET_DUMPABLE, 1);
    WriteFile("/proc/self/setgroups", "deny");
    WriteIdentityMap("/proc/self/uid_map", user);
    WriteIdentityMap("/proc/self/gid_map", group);
    if (dumpable == 0) prctl(PR_SET_DUMPABLE, 0);
    return true;
#else
    return false;
#endif
}

[[noreturn]] void RunKeeper(const ChildProgram& program, const char* const* argv,
                            char* const* environment, const int* descriptors, SandboxMode mode)
{
    ResetSignals();
    // A group of its own: the terminal's signals are for the program that
    // started the sandbox, and it decides what becomes of its providers.
    setpgid(0, 0);
    ArrangeDescriptors(descriptors, 5);
    if (mode == SandboxMode::Namespaced && EnterPidNamespace()) {
        pid_t init = fork();
        if (init == 0) {
            RunInit(program, argv, environment, SandboxMode::Namespaced);
            _exit(0);  // the kernel ends everything left in the namespace
        }
        for (int descriptor = 0; descriptor <= StatusDescriptor; ++descriptor) close(descriptor);
        if (init < 0) _exit(127);
        int status;
        while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
#if defined(__linux__)
    prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    pid_t provider = RunInit(program, argv, environment, SandboxMode::Fallback);
    close(StatusDescriptor);
    if (provider > 0) KillDescendants(provider);
    _exit(0);
}

// Our environment with `additions` set on top; kept alive by `storage`.
std::vector<char*> Environment(const std::vector<std::string>& additions,
                               std::vector<std::string>& storage)
{
    storage = additions;
    std::vector<char*> entries;
    for (char** at = environ; at && *at; ++at) {
        const char* equals = std::strchr(*at, '=');
        std::size_t nameLength = equals ? static_cast<std::size_t>(equals - *at) : 0;
        bool replaced = false;
        for (const std::string& addition : additions)
            replaced = replaced || (nameLength > 0 && addition.size() > nameLength &&
                                    addition.compare(0, nameLength + 1, *at, nameLength + 1) == 0);
        if (!replaced) entries.push_back(*at);
    }
    for (std::string& addition : storage) entries.push_back(&addition[0]);
    entries.push_back(nullptr);
    return entries;
}

bool ReadStatus(int descriptor, void* data, std::size_t size)
{
    char* at = static_cast<char*>(data);
    while (size > 0) {
        ssize_t got = read(descriptor, at, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// The mode for this process's sandboxes, chosen once: by NVX_SANDBOX, or
// by a child that tries to enter a namespace. Said on standard error when
// namespaces are refused, once, before any sandbox is started, so that no
// copy of this process started in one says it again.
SandboxMode ChosenMode()
{
    static const SandboxMode chosen = [] {
        const char* choice = std::getenv("NVX_SANDBOX");
        if (choice && std::strcmp(choice, "fallback") == 0) return SandboxMode::Fallback;
        // The answer comes over a pipe, not as an exit status, which a
        // program that ignores SIGCHLD never sees.
        int answer[2];
        bool allowed = false;
        if (pipe2(answer, O_CLOEXEC) == 0) {
            pid_t probe = fork();
            if (probe == 0) {
                if (EnterPidNamespace()) WriteAll(answer[1], "y", 1);
                _exit(0);
            }
            close(answer[1]);
            char said = 0;
            allowed = probe > 0 && ReadStatus(answer[0], &said, 1) && said == 'y';
            close(answer[0]);
            if (probe > 0)
                while (waitpid(probe, nullptr, 0) < 0 && errno == EINTR) {
                }
        }
        if (allowed) return SandboxMode::Namespaced;
        std::fprintf(stderr,
                     "nvx: PID namespaces are refused here; provider processes are kept "
                     "together by a subreaper, a process group and a lifeline instead\n");
        return SandboxMode::Fallback;
    }();
    return chosen;
}

// Takes the init's report of the provider's ending, or its end of file.
void TakeEnding(ProcessChild& child)
{
    std::int32_t status = 0;
    child.statusKnown = ReadStatus(child.status, &status, sizeof status);
    child.waitStatus = status;
    child.ended = true;
}

// A plain word list runs with `exec`, so that the process we watch is the
// command itself and its ending is the command's, not the shell's report of
// it. A plain word is made of letters, digits, a few punctuation marks and
// single-quoted strings; anything else the shell must interpret
// (expansions, operators, an assignment, one of its own words) runs as
// written.
std::string ShellCommand(const std::string& command)
{
    static const char* const shellWords[] = {
        "if",     "then",  "else",    "elif",    "fi",     "do",       "done",   "case",
        "esac",   "while", "until",   "for",     "in",     "time",     "exit",   "exec",
        "cd",     ".",     ":",       "eval",    "set",    "unset",    "export", "readonly",
        "return", "shift", "trap",    "wait",    "break",  "continue", "times",  "ulimit",
        "umask",  "alias", "unalias", "command", "read",   "getopts",  "hash",   "type",
        "jobs",   "fg",    "bg",      "local",   "source",
    };
    std::string first;  // the first word, unquoted
    bool inFirst = true, started = false, assignment = false;
    for (std::size_t at = 0; at < command.size(); ++at) {
        char c = command[at];
        if (c == ' ' || c == '\t') {
            if (started) inFirst = false;
            continue;
        }
        started = true;
        if (c == '\'') {
            std::size_t close = command.find('\'', at + 1);
            if (close == std::string::npos) return command;
            if (inFirst) first += command.substr(at + 1, close - at - 1);
            at = close;
            continue;
        }
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     (c != '\0' && std::strchr("_./,:+@%=-", c) != nullptr);
        if (!plain) return command;
        if (inFirst) {
            assignment = assignment || c == '=';
            first += c;
        }
    }
    if (!started || assignment) return command;
    for (const char* shellWord : shellWords)
        if (first == shellWord) return command;
    return "exec " + command;
}

const char* SignalName(int signal)
{
    static const struct {
        int number;
        const char* name;
    } names[] = {
        {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},   {SIGFPE, "SIGFPE"},
        {SIGABRT, "SIGABRT"}, {SIGKILL, "SIGKILL"}, {SIGTERM, "SIGTERM"}, {SIGTRAP, "SIGTRAP"},
        {SIGSYS, "SIGSYS"},   {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGINT, "SIGINT"},
        {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
        {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
    };
    for (const auto& entry : names)
        if (entry.number == signal) return entry.name;
    return nullptr;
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

ProcessChild* LaunchChild(const ChildProgram& program, Status& status)
{
    // Everything that allocates is done before the fork.
    auto child = std::make_unique<ProcessChild>();
    std::vector<std::string> storage;
    std::vector<char*> environment = Environment(program.environment, storage);
    std::string command = ShellCommand(program.command);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    SandboxMode mode = ChosenMode();

    int toChild[2], fromChild[2], lifeline[2], ending[2];
    int* pipes[] = {toChild, fromChild, lifeline, ending};
    int made = 0;
    while (made < 4 && MakePipe(pipes[made], program.command, status)) ++made;
    auto closeAll = [&] {
        for (int i = 0; i < made; ++i) {
            close(pipes[i][0]);
            close(pipes[i][1]);
        }
    };
    if (made < 4) {
        closeAll();
        return nullptr;
    }
    const int descriptors[5] = {toChild[0], fromChild[1], STDERR_FILENO, lifeline[0], ending[1]};
    pid_t keeper = fork();
    if (keeper == 0) RunKeeper(program, argv, environment.data(), descriptors, mode);
    if (keeper < 0) {
        status = Failure("start", program.command, "fork");
        closeAll();
        return nullptr;
    }
    setpgid(keeper, keeper);
    close(toChild[0]);
    close(fromChild[1]);
    close(lifeline[0]);
    close(ending[1]);
    fcntl(toChild[1], F_SETFL, fcntl(toChild[1], F_GETFL) | O_NONBLOCK);
    child->keeper = keeper;
    child->input = toChild[1];
    child->output = fromChild[0];
    child->lifeline = lifeline[1];
    child->status = ending[0];

    std::int32_t started = 0;
    if (!ReadStatus(child->status, &started, sizeof started)) {
        status = Status::Error("start", program.command, "the sandbox could not start the process");
        EndChild(child.release(), Clock::now());
        return nullptr;
    }
    child->innerId = static_cast<unsigned long>(started);
    return child.release();
}

unsigned long ChildProcessId(const ProcessChild& child)
{
    return child.innerId;
}

IoResult WriteToChild(ProcessChild& child, const char* data, std::size_t size,
                      ProcessDeadline deadline, Status& status)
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
            status = Failure("write", std::string(), "write");
            result = IoResult::Failed;
            break;
        }
        pollfd room{child.input, POLLOUT, 0};
        int ready = poll(&room, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno != EINTR) {
            status = Failure("write", std::string(), "poll");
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

namespace {

IoResult ReadWhatIsThere(ProcessChild& child, char* data, std::size_t size, std::size_t& got,
                         Status& status)
{
    for (;;) {
        ssize_t read = ::read(child.output, data, size);
        if (read > 0) {
            got = static_cast<std::size_t>(read);
            return IoResult::Done;
        }
        if (read == 0) return IoResult::Closed;
        if (errno == EINTR) continue;
        status = Failure("read", std::string(), "read");
        return IoResult::Failed;
    }
}

}  // namespace

IoResult ReadFromChild(ProcessChild& child, char* data, std::size_t size, std::size_t& got,
                       ProcessDeadline deadline, Status& status)
{
    got = 0;
    // The output blocks (for ReadFromChildOrEnd): a read waits for it to be
    // readable first.
    for (;;) {
        pollfd ready{child.output, POLLIN, 0};
        int count = poll(&ready, 1, MillisecondsLeft(deadline));
        if (count > 0) return ReadWhatIsThere(child, data, size, got, status);
        if (count == 0) return IoResult::TimedOut;
        if (errno != EINTR) {
            status = Failure("read", std::string(), "poll");
            return IoResult::Failed;
        }
    }
}

IoResult ReadFromChildOrEnd(ProcessChild& child, char* data, std::size_t size, std::size_t& got,
                            ProcessDeadline deadline, Status& status)
{
    // A thread is worth its start to a process that is called again and
    // again, not to one that is only starting (its greeting, the list sent
    // again): its first reads wait in poll.
    if (!child.watch && ++child.unwatchedReads <= UnwatchedReads)
        return ReadFromChild(child, data, size, got, deadline, status);
    if (!child.watch) {
        try {
            child.watch = std::make_unique<ReadWatch>(child.lifeline, child.output);
        } catch (const std::system_error&) {
            // No thread to spare: the deadline is kept by waiting in poll.
            return ReadFromChild(child, data, size, got, deadline, status);
        }
    }
    got = 0;
    child.watch->Begin(deadline);
    IoResult result = ReadWhatIsThere(child, data, size, got, status);
    if (!child.watch->End()) {
        got = 0;
        return IoResult::TimedOut;
    }
    return result;
}

ChildEvent WaitForChild(ProcessChild& child, bool watchOutput, ProcessDeadline deadline)
{
    for (;;) {
        if (child.ended) return ChildEvent::Ended;
        pollfd ready[2] = {{child.status, POLLIN, 0}, {child.output, POLLIN, 0}};
        int count = poll(ready, watchOutput ? 2 : 1, MillisecondsLeft(deadline));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return ChildEvent::TimedOut;
        if (ready[0].revents)
            TakeEnding(child);
        else
            return ChildEvent::Output;
    }
}

ChildEnding EndChild(ProcessChild* child, ProcessDeadline endBy)
{
    std::unique_ptr<ProcessChild> owned(child);
    child->watch.reset();
    Close(child->input);
    if (child->status >= 0) WaitForChild(*child, false, endBy);
    // The init ends everything in the sandbox when its lifeline closes, and
    // the keeper ends after it.
    Close(child->lifeline);
    int status = 0;
    if (child->keeper > 0)
        while (waitpid(child->keeper, &status, 0) < 0 && errno == EINTR) {
        }
    Close(child->output);
    Close(child->status);
    ChildEnding ending;
    if (child->ended && child->statusKnown) ending = DescribeEnding(child->waitStatus);
    ending.onItsOwn = child->ended;
    if (child->ended && !child->statusKnown) ending.how = "status unknown";
    return ending;
}

void DescribeEnding(unsigned long status, char* text, std::size_t size)
{
    int wait = static_cast<int>(status);
    if (WIFSIGNALED(wait)) {
        const char* name = SignalName(WTERMSIG(wait));
        if (name)
            std::snprintf(text, size, "%s", name);
        else
            std::snprintf(text, size, "signal %d", WTERMSIG(wait));
    } else {
        std::snprintf(text, size, "exit status %d", WEXITSTATUS(wait));
    }
}

ChildEnding DescribeEnding(unsigned long status)
{
    char text[48];
    DescribeEnding(status, text, sizeof text);
    int wait = static_cast<int>(status);
    ChildEnding ending;
    ending.onItsOwn = true;
    ending.crashed = WIFSIGNALED(wait);
    ending.exitStatus = WIFEXITED(wait) ? WEXITSTATUS(wait) : 0;
    ending.how = text;
    return ending;
}

std::string ModuleIdentity(const void* address)
{
    Dl_info module{};
    struct stat file {};
    if (!dladdr(address, &module) || !module.dli_fname || stat(module.dli_fname, &file) != 0)
        return "";
    return std::to_string(static_cast<unsigned long long>(file.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(file.st_ino));
}

}  // namespace nvx
