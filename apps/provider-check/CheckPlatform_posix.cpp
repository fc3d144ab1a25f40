#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

struct CaseToRun {
    int caseIndex;
    int run;
} caseToRun;

int RunCase(void*)
{
    // The case's standard output is its report channel: kept off the
    // descriptors the provider prints on.
    reportChannel = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    RunCaseHere(caseToRun.caseIndex, caseToRun.run);
    EndChild();
}

}  // namespace

// The case runs in a copy of the checker: nothing to start again.
nvx::ChildProgram CaseProgram(int caseIndex, int run, int, char**)
{
    caseToRun = CaseToRun{caseIndex, run};
    nvx::ChildProgram program;
    program.body = RunCase;
    return program;
}

bool IsCaseChild(int&, char**&, int&, int&)
{
    return false;
}

}  // namespace nvx
