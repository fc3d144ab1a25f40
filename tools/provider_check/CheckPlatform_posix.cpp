/*
 * Runs each case in a forked child that heads its own process group and reports through a pipe.
 * The parent collects the report until the pipe closes or the deadline passes, then reaps the
 * child and reads its wait status as an exit or a crash. In the child, a fault handler sends a
 * description through the same pipe before the process dies. Guard pages turn an overrun of a
 * buffer into such a fault.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CheckPlatform.h"

namespace {

// The pipe's write end, set only in the child after the fork; in the checker itself it stays -1.
int reportChannel = -1;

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
    // RunInChild then falls back to the number, as in "signal 12".
    return nullptr;
}

// The page-fault error code tells reads from writes on x86 Linux; elsewhere
// the report says "touched".
int FaultAccess(void* context)
{
#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
    const ucontext_t* state = static_cast<const ucontext_t*>(context);
    // Bit 1 marks a write: error code 6 (user-mode write) gives 1, and 4 (user-mode read) gives 0.
    return (state->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#else
    (void)context;
    return -1;
#endif
}

void OnFault(int signal, siginfo_t* info, void* context)
{
    char text[512];
    if (signal == SIGSEGV || signal == SIGBUS) {
        DescribeFault(reinterpret_cast<std::uintptr_t>(info->si_addr), FaultAccess(context), text,
                      sizeof text);
    } else {
        DescribeFault(0, -2, text, sizeof text);
    }
    WriteReport(text, std::strlen(text));
    // Die of the same signal, so the parent sees the crash for what it is.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigaction(signal, &plain, nullptr);
    // The signal is blocked while its handler runs, so on Linux it stays pending and kills the
    // process as the handler returns.
    raise(signal);
}

}  // namespace

std::size_t PageSize()
{
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The buffer ends flush against the guard page, so its start is usually unaligned. With 4096-byte
// pages, size 10 maps two pages and returns base + 4086.
char* GuardedBuffer(std::size_t size)
{
    std::size_t page = PageSize();
    std::size_t pages = (size + page - 1) / page;
    // For size 0 the result is the guard page's own address, so even the first byte faults.
    if (pages == 0) pages = 1;
    void* base = mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        std::perror("nvx-provider-check: mmap");
        _exit(3);
    }
    char* guard = static_cast<char*>(base) + pages * page;
    if (mprotect(guard, page, PROT_NONE) != 0) {
        std::perror("nvx-provider-check: mprotect");
        _exit(3);
    }
    return guard - size;
}

void ProtectReadOnly(char* data, std::size_t size)
{
    std::size_t page = PageSize();
    // mprotect needs a page-aligned start, so whatever shares the first or last page becomes
    // read-only too.
    std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data) / page * page;
    std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data + size);
    if (mprotect(reinterpret_cast<void*>(first), end - first, PROT_READ) != 0) {
        std::perror("nvx-provider-check: mprotect");
        _exit(3);
    }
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

// Also called from OnFault, so it uses plain write and no stdio. A short write goes on with the
// rest; any error but EINTR drops what remains.
void WriteReport(const char* text, std::size_t length)
{
    while (length > 0) {
        ssize_t written = write(reportChannel, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void PrepareChild()
{
    dup2(STDERR_FILENO, STDOUT_FILENO);
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    // SA_SIGINFO passes OnFault the address and context. SA_RESETHAND restores the default action
    // on entry, so the same fault inside the handler kills instead of recursing.
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigaction(signal, &action, nullptr);
}

ChildOutcome RunInChild(int caseIndex, int run, int timeoutSeconds, int, char**)
{
    int channel[2];
    if (pipe(channel) != 0) {
        std::perror("nvx-provider-check: pipe");
        std::exit(3);
    }
    // Buffered report lines would otherwise be written again by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        std::perror("nvx-provider-check: fork");
        std::exit(3);
    }
    if (child == 0) {
        // A group of its own, so that a timeout kills whatever it started.
        setpgid(0, 0);
        close(channel[0]);
        reportChannel = channel[1];
        RunCaseHere(caseIndex, run);
        // The status is 0 whenever the case returns, so its result is in the report. _exit skips
        // exit handlers and stdio buffers copied from the checker.
        _exit(0);
    }
    // Set on both sides of the fork: whichever process runs first, the group exists before the
    // parent kills it.
    setpgid(child, child);
    // While the parent held this end, read would never see the end of the pipe.
    close(channel[1]);

    ChildOutcome outcome;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool timedOut = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd wait{channel[0], POLLIN, 0};
        int ready = poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll that ran out of time goes back to the deadline check, which ends the loop.
        if (ready <= 0) continue;
        char chunk[4096];
        ssize_t got = read(channel[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // every writer is gone
        outcome.report.append(chunk, static_cast<std::size_t>(got));
    }
    close(channel[0]);

    int status = 0;
    if (timedOut) {
        // A negative id signals the whole group. The report read so far stays in the outcome.
        kill(-child, SIGKILL);
        waitpid(child, &status, 0);
        outcome.how = ChildOutcome::TimedOut;
        return outcome;
    }
    // The channel closes when the child exits; a child that closed it and
    // then hung is still held to the deadline.
    for (;;) {
        // Asked before the deadline is checked, so a child that has already ended counts as ended
        // even when time is up.
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            outcome.how = ChildOutcome::TimedOut;
            return outcome;
        }
        usleep(1000);
    }
    // Whatever the case started is not left behind.
    kill(-child, SIGKILL);
    // A fault that OnFault raised again arrives here as its signal; a failed mmap arrives below as
    // exit status 3.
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
    // A forked child goes straight to RunCaseHere and never passes through main again, so there
    // are no hidden arguments to take off.
    return false;
}
