#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CheckPlatform.h"

namespace nvx {

namespace {

int reportChannel = -1;
// Written from a page to learn whether the page is readable: the kernel
// says EFAULT instead of faulting.
int probe[2] = {-1, -1};

[[noreturn]] void Fatal(const char* what)
{
    std::fprintf(stderr, "nvx-provider-check: %s: %s\n", what, std::strerror(errno));
    _exit(3);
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
    };
    for (const auto& entry : names)
        if (entry.number == signal) return entry.name;
    return nullptr;
}

// The page-fault error code tells reads from writes on x86 Linux, and the
// stack pointer tells a stack overflow: a fault just below it.
FaultKind MemoryFault(std::uintptr_t address, void* context)
{
#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
    const ucontext_t* state = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    std::uintptr_t stack = static_cast<std::uintptr_t>(state->uc_mcontext.gregs[REG_RSP]);
#else
    std::uintptr_t stack = static_cast<std::uintptr_t>(state->uc_mcontext.gregs[REG_ESP]);
#endif
    const std::uintptr_t near = 64 * 1024;
    if (address <= stack + near && stack <= address + near) return FaultKind::StackOverflow;
    return (state->uc_mcontext.gregs[REG_ERR] & 2) ? FaultKind::Write : FaultKind::Read;
#else
    (void)address;
    (void)context;
    return FaultKind::Access;
#endif
}

void OnFault(int signal, siginfo_t* info, void* context)
{
    char text[1024];
    if (signal == SIGSEGV || signal == SIGBUS) {
        std::uintptr_t address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        DescribeFault(MemoryFault(address, context), address, text, sizeof text);
    } else {
        DescribeFault(FaultKind::Other, 0, text, sizeof text);
    }
    WriteReport(text, std::strlen(text));
    // Die of the same signal, so the checker sees the crash for what it is.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigaction(signal, &plain, nullptr);
    raise(signal);
}

void OpenProbe()
{
    if (pipe2(probe, O_CLOEXEC | O_NONBLOCK) != 0) Fatal("pipe");
}

// Takes in everything the channel holds now. False when the reader has had
// more than it takes; `open` turns false at the end of the channel.
bool Drain(int channel, ReportReader& reader, bool& open)
{
    char chunk[65536];
    for (;;) {
        ssize_t got = read(channel, chunk, sizeof chunk);
        if (got > 0) {
            if (!reader.Take(chunk, static_cast<std::size_t>(got))) return false;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) open = false;
        return true;
    }
}

// The process's parent, from /proc/<pid>/stat; 0 when it cannot be read.
pid_t ParentOf(const char* pid)
{
    std::string path = std::string("/proc/") + pid + "/stat";
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    char stat[512];
    ssize_t got = read(file, stat, sizeof stat - 1);
    close(file);
    if (got <= 0) return 0;
    stat[got] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, ')' too.
    const char* name = std::strrchr(stat, ')');
    int parent = 0;
    if (!name || std::sscanf(name + 1, " %*c %d", &parent) != 1) return 0;
    return parent;
}

// Ends the case's process group, reaps the case's process and returns its
// status, and, where the checker is the subreaper of everything its cases
// start, ends every process a case left: each one still running becomes
// the checker's child when its parent ends. The group is signalled while
// its leader is not yet reaped: until then no other process can have its
// id, which a process that makes itself a group leader would otherwise
// take and be killed for.
int EndDescendants(pid_t child, bool subreaper)
{
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!subreaper) return status;
    pid_t self = getpid();
    for (;;) {
        pid_t done;
        while ((done = waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return status;  // no child left
        DIR* processes = opendir("/proc");
        if (!processes) Fatal("/proc");
        while (dirent* entry = readdir(processes)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            if (ParentOf(entry->d_name) == self) kill(std::atoi(entry->d_name), SIGKILL);
        }
        closedir(processes);
        usleep(1000);
    }
}

}  // namespace

std::size_t PageSize()
{
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

GuardedPages AllocateGuarded(std::size_t dataPages, std::size_t guardPages)
{
    std::size_t page = PageSize();
    std::size_t guardSize = guardPages * page;
    void* base = mmap(nullptr, dataPages * page + 2 * guardSize, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) Fatal("mmap");
    char* data = static_cast<char*>(base) + guardSize;
    if (mprotect(data, dataPages * page, PROT_READ | PROT_WRITE) != 0) Fatal("mprotect");
    return GuardedPages{static_cast<char*>(base), data, data + dataPages * page, guardSize};
}

void ProtectReadOnly(char* data, std::size_t size)
{
    std::size_t page = PageSize();
    std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data) / page * page;
    std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data + size);
    if (mprotect(reinterpret_cast<void*>(first), end - first, PROT_READ) != 0) Fatal("mprotect");
}

bool IsNoAccess(const char* pages, std::size_t size)
{
    std::size_t page = PageSize();
    for (const char* at = pages; at < pages + size; at += page) {
        for (int attempt = 0;; ++attempt) {
            ssize_t written = write(probe[1], at, 1);
            if (written < 0 && errno == EFAULT) break;
            if (written == 1) {
                char byte;
                (void)!read(probe[0], &byte, 1);
                return false;
            }
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && errno == EAGAIN) {
                char chunk[4096];
                while (read(probe[0], chunk, sizeof chunk) > 0) {
                }
                continue;
            }
            // The provider closed the probe: open it again, once.
            if (attempt > 0) return false;
            close(probe[0]);
            close(probe[1]);
            OpenProbe();
        }
    }
    return true;
}

std::int32_t CallEntry(TProviderEntry* entry, std::int32_t code, const char* input, char* output,
                       long* stackLeft)
{
    *stackLeft = 0;
    return entry(code, input, output);
}

bool ChecksCallingConvention()
{
    return false;
}

void SleepMilliseconds(int milliseconds)
{
    usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

void WriteReport(const char* text, std::size_t length)
{
    // PIPE_BUF bytes at most, so that one write puts the line in whole.
    // Formatted by hand: this runs in a fault handler too.
    char line[4096];
    char digits[24];
    int count = 0;
    for (unsigned long id = static_cast<unsigned long>(getpid()); id > 0 || count == 0; id /= 10)
        digits[count++] = static_cast<char>('0' + id % 10);
    std::size_t used = 0;
    line[used++] = '\n';
    while (count > 0) line[used++] = digits[--count];
    line[used++] = '\t';
    std::size_t room = sizeof line - used - 1;
    if (length > room) length = room;
    std::memcpy(line + used, text, length);
    used += length;
    line[used++] = '\n';
    const char* at = line;
    while (used > 0) {
        ssize_t written = write(reportChannel, at, used);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        at += written;
        used -= static_cast<std::size_t>(written);
    }
}

void PrepareChild()
{
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    OpenProbe();
    // A stack overflow leaves no stack for the handler: it gets its own.
    const std::size_t altSize = 256 * 1024;
    void* alt = mmap(nullptr, altSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (alt == MAP_FAILED) Fatal("mmap");
    stack_t altStack{};
    altStack.ss_sp = alt;
    altStack.ss_size = altSize;
    if (sigaltstack(&altStack, nullptr) != 0) Fatal("sigaltstack");
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigaction(signal, &action, nullptr);
}

void EndChild()
{
    std::fflush(stderr);
    _exit(0);
}

ChildOutcome RunInChild(int caseIndex, int run, int timeoutSeconds, int, char**)
{
#if defined(__linux__)
    static const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#else
    const bool subreaper = false;
#endif
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) Fatal("pipe");
    // Buffered report lines would otherwise be written again by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t checker = getpid();
    pid_t child = fork();
    if (child < 0) Fatal("fork");
    if (child == 0) {
#if defined(__linux__)
        // A checker that is killed or interrupted takes its case with it,
        // as the job object's closing does on Windows.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != checker) _exit(1);
#endif
        // A group of its own: one signal ends what the case started and
        // left in it.
        setpgid(0, 0);
        close(channel[0]);
        reportChannel = channel[1];
        RunCaseHere(caseIndex, run);
        EndChild();
    }
    setpgid(child, child);
    close(channel[1]);
    fcntl(channel[0], F_SETFL, O_NONBLOCK);

    ChildOutcome outcome;
    ReportReader reader(static_cast<unsigned long>(child));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool open = true;
    bool ended = false;
    outcome.how = ChildOutcome::TimedOut;
    // The case ends when its process does, whoever else still holds the
    // channel.
    for (;;) {
        if (!Drain(channel[0], reader, open)) {
            outcome.how = ChildOutcome::Flooded;
            break;
        }
        // Seen, not reaped: EndDescendants reaps it.
        siginfo_t exited{};
        if (waitid(P_PID, static_cast<id_t>(child), &exited, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            exited.si_pid == child) {
            ended = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int wait = left.count() < 10 ? static_cast<int>(left.count()) : 10;
        if (open) {
            pollfd ready{channel[0], POLLIN, 0};
            poll(&ready, 1, wait);
        } else {
            usleep(static_cast<useconds_t>(wait) * 1000);
        }
    }
    int status = EndDescendants(child, subreaper);
    // What the process wrote before it ended is all in the channel by now.
    if (ended && !Drain(channel[0], reader, open)) {
        outcome.how = ChildOutcome::Flooded;
        ended = false;
    }
    close(channel[0]);
    outcome.reported = reader.Reported();
    outcome.kind = reader.Kind();
    outcome.text = reader.Text();
    if (!ended) return outcome;
    if (WIFSIGNALED(status)) {
        outcome.how = ChildOutcome::Crashed;
        const char* name = SignalName(WTERMSIG(status));
        outcome.crashName = name ? name : "signal " + std::to_string(WTERMSIG(status));
    } else {
        outcome.how = ChildOutcome::Exited;
        outcome.exitStatus = WEXITSTATUS(status);
    }
    return outcome;
}

bool IsCaseChild(int&, char**&, int&, int&)
{
    return false;
}

}  // namespace nvx
