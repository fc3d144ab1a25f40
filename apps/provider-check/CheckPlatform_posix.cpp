#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "CheckPlatform.h"

namespace nvx {

namespace {

int reportChannel = -1;
int requestChannel = -1;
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

SharedMemory CreateSharedMemory(std::size_t size)
{
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) Fatal("mmap");
    // Copies of this process get it only when they are its case's process
    // (CaseProgram).
    if (madvise(base, size, MADV_DONTFORK) != 0) Fatal("madvise");
    SharedMemory memory;
    memory.base = static_cast<char*>(base);
    memory.size = size;
    return memory;
}

void ReleaseSharedMemory(SharedMemory& memory)
{
    if (memory.base) munmap(memory.base, memory.size);
    memory.base = nullptr;
}

namespace {

void Protect(char* data, std::size_t size, int protection)
{
    std::size_t page = PageSize();
    std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data) / page * page;
    std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data + size);
    if (mprotect(reinterpret_cast<void*>(first), end - first, protection) != 0) Fatal("mprotect");
}

}  // namespace

void ProtectReadWrite(char* data, std::size_t size)
{
    Protect(data, size, PROT_READ | PROT_WRITE);
}

void ProtectNoAccess(char* data, std::size_t size)
{
    Protect(data, size, PROT_NONE);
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

bool SameFile(const char* first, const char* second)
{
    struct stat one {};
    struct stat other {};
    return stat(first, &one) == 0 && stat(second, &other) == 0 && one.st_dev == other.st_dev &&
           one.st_ino == other.st_ino;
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
    // The requests come on a descriptor of their own; the provider reads
    // nothing from standard input.
    requestChannel = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (requestChannel < 0 || nothing < 0 || dup2(nothing, STDIN_FILENO) < 0) Fatal("dup");
    close(nothing);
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

bool WaitForRing()
{
    char rings[256];
    for (;;) {
        ssize_t got = read(requestChannel, rings, sizeof rings);
        if (got < 0 && errno == EINTR) continue;
        return got > 0;
    }
}

unsigned long CurrentProcessId()
{
    return static_cast<unsigned long>(getpid());
}

void EndChild()
{
    std::fflush(stderr);
    // As the client's process ends: the provider's destructors and atexit
    // handlers run, the library still loaded.
    std::exit(0);
}

namespace {

volatile sig_atomic_t stopSignal = 0;

void OnStop(int signal)
{
    stopSignal = signal;
}

}  // namespace

bool RunOnThreads(int threads, void (*work)(void*), void* context)
{
    // Shared with threads that may outlive this call: the process ends soon
    // after a request to stop.
    auto* running = new std::atomic<int>(threads);
    std::vector<std::thread> started;
    for (int i = 0; i < threads; ++i)
        started.emplace_back([=] {
            work(context);
            --*running;
        });
    while (running->load() > 0) {
        if (StopRequest()) {
            for (std::thread& thread : started) thread.detach();
            return false;
        }
        SleepMilliseconds(10);
    }
    for (std::thread& thread : started) thread.join();
    delete running;
    return true;
}

int ProcessorCount()
{
    unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : static_cast<int>(processors);
}

void PrepareChecker()
{
    signal(SIGPIPE, SIG_IGN);
#if defined(__linux__)
    // Not dumpable: a process of the same user, a provider process among
    // them, can no longer open our descriptors or memory through /proc,
    // and so cannot write into the report or into another case's channel.
    prctl(PR_SET_DUMPABLE, 0);
#endif
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

const char* StopRequest()
{
    switch (stopSignal) {
        case 0:
            return nullptr;
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "SIGHUP";
    }
}

namespace {

SharedMemory caseMemory;

bool inCaseProcess = false;

}  // namespace

}  // namespace nvx

// A case's process is a copy of the checker made from one of its threads:
// what the checker's other threads held looks leaked there, and a leak
// checker run at its exit would set the status the case is judged by. The
// checker itself is checked as usual.
extern "C" int __lsan_is_turned_off()
{
    return nvx::inCaseProcess;
}

namespace nvx {

namespace {

int ServeCase(void*)
{
    inCaseProcess = true;
    // The case's standard output is its report channel: kept off the
    // descriptors the provider prints on.
    reportChannel = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ServeCalls(caseMemory.base, caseMemory.size);
}

}  // namespace

// The case runs in a copy of the checker, which gets the case's memory
// where the checker has it: nothing to start again.
nvx::ChildProgram CaseProgram(const SharedMemory& memory, int, char**)
{
    caseMemory = memory;
    if (madvise(memory.base, memory.size, MADV_DOFORK) != 0) Fatal("madvise");
    nvx::ChildProgram program;
    program.body = ServeCase;
    return program;
}

void CaseProgramStarted(const SharedMemory& memory)
{
    if (madvise(memory.base, memory.size, MADV_DONTFORK) != 0) Fatal("madvise");
}

bool IsCaseChild(int&, char**&, SharedMemory&)
{
    return false;
}

}  // namespace nvx
