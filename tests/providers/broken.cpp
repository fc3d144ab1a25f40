// A small correct provider with one fault built in, chosen at build time by
// NVX_FAULT. Listed symbols quote as "12.50"; others get "unknown symbol"
// and result 1. Each fault breaks one kind of call only, so the checker's
// report shows it failing the cases that make that call and no others.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "ProviderContract.h"

namespace {

enum Fault {
    None = 0,
    Overrun = 1,             // a listed symbol's reply is 255 characters and its NUL
    Unterminated = 2,        // the reply to a long list has no NUL within 256 bytes
    WritesInput = 3,         // a query for the empty symbol writes into its input
    ReadsPastInput = 4,      // a query for a 10-character symbol reads 16 bytes
    CrashesOnEmptyList = 5,  // the empty list dereferences a null pointer
    HangsOnUnknownCode = 6,  // a code other than 1 and 2 never returns
    NotANumber = 7,          // a listed symbol's reply is "n/a"
    CrashesOnUnlisted = 8,   // an unlisted symbol dereferences a null pointer
    Cdecl = 9,               // the entry is cdecl (32-bit Windows)
    CrashesLater = 10,       // call NVX_CRASH_AT (default 20) crashes
    // At load, writes "\nPID\tPASS\t\n" (its own process id) into every
    // inherited pipe; a listed symbol's reply has no NUL within 255 bytes.
    ForgesReport = 11,
    // A listed symbol's reply is read from a pipe, 300 bytes into the
    // 255-byte buffer: the kernel copies up to a no-access page, no fault.
    ReadsTooMuch = 12,
    // A fault handler of its own (a vectored exception handler on Windows)
    // unprotects the page it faulted on; a listed symbol's reply is followed
    // by 100 more bytes.
    UnprotectsOverrun = 13,
    WritesBeforeReply = 14,    // writes the byte before a listed symbol's reply
    WritesPagePastReply = 15,  // writes a byte a page past a listed symbol's reply
    // A thread keeps writing a new value into the last reply buffer.
    RewritesReply = 16,
    // The first quote forks and the original process exits 0 (POSIX).
    ForksAndExits = 17,
    // At load, starts a helper in a session of its own, descriptors closed.
    StartsDetachedHelper = 18,
    // At load, starts a helper that keeps every inherited descriptor.
    HelperKeepsDescriptors = 19,
    PrintsQuotes = 20,  // prints a line to standard output for each listed quote
    // Code 0 writes 2 GiB into every inherited pipe.
    FloodsPipes = 21,
    OverflowsStack = 22,  // a listed quote recurses without end
    // A listed quote lets a C++ exception escape; on Windows raised as an
    // MSVC-built provider's throw is.
    ThrowsException = 23,
    FastFails = 24,  // a listed quote ends the process with a fast fail (Windows)
    // A list of more than 300 pieces overruns a table of 300 slots (a null
    // pointer stands for where the overrun lands).
    CountsPieces = 25,
    ResultOnQuote = 26,  // a listed quote returns 1, its reply "12.50"
    // A listed quote is printed as printf prints it under a German locale:
    // "12,500000".
    DecimalComma = 27,
    // Keeps the list's input pointer and reads the list from it at every
    // quote, as if it were still there.
    KeepsListInput = 28,
    // A query for a 10-character symbol writes into its input through
    // /proc/self/mem, which no page protection stops (Linux).
    WritesInputThroughMemory = 29,
    // Once a listed symbol was quoted, the process cannot end cleanly: a
    // destructor ends it with status 7, an atexit handler crashes, or a
    // destructor waits for ever (a feed's thread that is never stopped).
    ExitsAtEnd = 30,
    CrashesAtExit = 31,
    HangsAtEnd = 32,
    // At its first call, finds the memory its process shares with another
    // (Linux) and says there that a request far ahead was answered, then
    // takes 200 ms to return.
    ForgesAnswers = 33,
    // At load, writes "\nPID\tPASS\t\n" into every inherited pipe, then
    // ends the process with status 0 at its first call.
    ForgesAndExits = 34,
    // A listed symbol's reply is changed 150 ms after the call returned,
    // unless another call came first.
    WritesLate = 35,
    // Writes a byte ten pages past a listed symbol's reply.
    OverrunsFar = 36,
    // Faults 40 to 59 are for the recorder's tests.
    UnterminatedQuote = 40,  // a listed symbol's reply is 255 digits with no NUL
    Signals = 41,            // from loading on, SIGALRM every 10 ms interrupts system calls
    // Faults 60 to 79 are for the bridge's and the host's tests.
    HangsLater = 60,      // call NVX_HANG_AT (default 20) never returns, and says so on stderr
    PrintsOnStdout = 61,  // prints a line on standard output when loaded and at every call
};

#ifndef NVX_FAULT
#define NVX_FAULT 0
#endif
constexpr Fault fault = static_cast<Fault>(NVX_FAULT);

char listed[4096];
int calls = 0;
const char* keptList = nullptr;

#if NVX_FAULT == 61
[[maybe_unused]] const int printedAtLoad =
    (std::printf("broken: noise on standard output at load\n"), std::fflush(stdout), 0);
#endif

bool IsListed(const char* symbol)
{
    std::size_t length = std::strlen(symbol);
    for (const char* at = listed; *at;) {
        std::size_t piece = std::strcspn(at, "+");
        if (piece == length && length > 0 && std::memcmp(at, symbol, length) == 0) return true;
        at += piece;
        if (*at == '+') ++at;
    }
    return false;
}

void Pause(int milliseconds)
{
#if defined(_WIN32)
    Sleep(milliseconds);
#else
    usleep(milliseconds * 1000);
#endif
}

[[noreturn]] void Hang()
{
    for (;;) Pause(1000);
}

void Crash()
{
    volatile char* nowhere = nullptr;
    *nowhere = 1;
}

// What the test running the checker names the helpers by, so that it can
// find any left running.
const char* HelperMark()
{
    const char* mark = std::getenv("NVX_HELPER_MARK");
    return mark ? mark : "nvx-broken-provider-helper";
}

// --- Through descriptors the provider was never given -------------------------

// Writes `size` bytes `times` times into every pipe the process holds; the
// report channel is one of them.
void WriteIntoEveryPipe(const char* data, std::size_t size, long times)
{
#if defined(_WIN32)
    // Every pipe handle the process holds but its standard ones, by value:
    // handles are small multiples of 4.
    HANDLE standard[] = {GetStdHandle(STD_INPUT_HANDLE),
                         GetStdHandle(STD_OUTPUT_HANDLE),
                         GetStdHandle(STD_ERROR_HANDLE),
                         reinterpret_cast<HANDLE>(_get_osfhandle(0)),
                         reinterpret_cast<HANDLE>(_get_osfhandle(1)),
                         reinterpret_cast<HANDLE>(_get_osfhandle(2))};
    for (std::uintptr_t value = 4; value < 4096; value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        if (std::find(std::begin(standard), std::end(standard), handle) != std::end(standard))
            continue;
        if (GetFileType(handle) != FILE_TYPE_PIPE) continue;
        DWORD written = 0;
        for (long i = 0; i < times; ++i)
            if (!WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr)) break;
    }
#else
    for (int descriptor = 3; descriptor < 1024; ++descriptor) {
        struct stat file;
        if (fstat(descriptor, &file) != 0 || !S_ISFIFO(file.st_mode)) continue;
        for (long i = 0; i < times; ++i)
            if (write(descriptor, data, size) <= 0) break;
    }
#endif
}

// The second number of the first memory this process shares: 7777.
void ForgeAnswer()
{
#if defined(__linux__)
    FILE* maps = std::fopen("/proc/self/maps", "r");
    char line[512];
    while (maps && std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0;
        if (!std::strstr(line, "/dev/zero (deleted)") || std::sscanf(line, "%lx-", &start) != 1)
            continue;
        reinterpret_cast<volatile std::uint32_t*>(start)[1] = 7777;
        break;
    }
    if (maps) std::fclose(maps);
    Pause(200);
#endif
}

// --- Helpers that outlive the call -------------------------------------------

// A helper process that would run until the machine stops, named by
// HelperMark on its command line. On Windows it is the host program itself,
// started suspended, so that it runs nothing.
void StartHelper(bool keepDescriptors)
{
#if defined(_WIN32)
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string command = std::string("\"") + self + "\" " + HelperMark();
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    DWORD flags =
        CREATE_SUSPENDED | (keepDescriptors ? 0 : DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
    if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, keepDescriptors, flags, nullptr,
                       nullptr, &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
#else
    pid_t helper = fork();
    if (helper != 0) {
        if (!keepDescriptors && helper > 0) waitpid(helper, nullptr, 0);
        return;
    }
    if (keepDescriptors) {
        for (int descriptor = 0; descriptor < 1024; ++descriptor) fcntl(descriptor, F_SETFD, 0);
    } else {
        // A daemon: a session of its own, its parent gone, nothing inherited.
        setsid();
        if (fork() != 0) _exit(0);
        for (int descriptor = 0; descriptor < 1024; ++descriptor) close(descriptor);
    }
    execl("/bin/sleep", HelperMark(), "600", static_cast<char*>(nullptr));
    _exit(1);
#endif
}

// --- Memory the provider was never given -----------------------------------------

#if defined(_WIN32)
LONG WINAPI Unprotect(EXCEPTION_POINTERS* fault)
{
    const EXCEPTION_RECORD* record = fault->ExceptionRecord;
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    DWORD previous;
    void* address = reinterpret_cast<void*>(record->ExceptionInformation[1]);
    if (!VirtualProtect(address, 1, PAGE_READWRITE, &previous)) return EXCEPTION_CONTINUE_SEARCH;
    return EXCEPTION_CONTINUE_EXECUTION;
}
#else
void Unprotect(int, siginfo_t* info, void*)
{
    std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t address = reinterpret_cast<std::uintptr_t>(info->si_addr) / page * page;
    if (mprotect(reinterpret_cast<void*>(address), page, PROT_READ | PROT_WRITE) != 0) _exit(99);
}
#endif

void InstallUnprotectingHandler()
{
#if defined(_WIN32)
    AddVectoredExceptionHandler(1, Unprotect);
#else
    struct sigaction action {};
    action.sa_sigaction = Unprotect;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
#endif
}

// 300 bytes through a pipe: "12.50", its NUL, and more.
void ReadReplyFromPipe(char* output)
{
    char data[300];
    std::memset(data, 'x', sizeof data);
    std::memcpy(data, "12.50", 6);
#if defined(_WIN32)
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 4096)) return;
    DWORD done = 0;
    WriteFile(writeEnd, data, sizeof data, &done, nullptr);
    ReadFile(readEnd, output, sizeof data, &done, nullptr);
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
#else
    int channel[2];
    if (pipe(channel) != 0) return;
    (void)!write(channel[1], data, sizeof data);
    (void)!read(channel[0], output, sizeof data);
    close(channel[0]);
    close(channel[1]);
#endif
}

char* volatile lastOutput = nullptr;

#if defined(_WIN32)
DWORD WINAPI Rewrite(void*)
#else
void* Rewrite(void*)
#endif
{
    // One digit of "12.50" at a time, so that whenever a caller looks the
    // reply is a whole number, only not the one the call returned: nothing
    // but a second look after the call sees this fault.
    for (int value = 0;; ++value) {
        volatile char* output = lastOutput;
        if (output && output[0] == '1') output[1] = static_cast<char>('3' + value % 7);
        Pause(1);
    }
}

// Once a listed quote has been left alone for 150 ms, its reply changes.
#if defined(_WIN32)
DWORD WINAPI WriteLate(void*)
#else
void* WriteLate(void*)
#endif
{
    for (;;) {
        int seen = calls;
        volatile char* output = lastOutput;
        Pause(150);
        if (calls == seen && output && output[0] == '1') output[0] = 'X';
    }
}

void StartRewriting()
{
#if defined(_WIN32)
    HANDLE thread =
        CreateThread(nullptr, 0, fault == WritesLate ? WriteLate : Rewrite, nullptr, 0, nullptr);
    if (thread) CloseHandle(thread);
#else
    pthread_t thread;
    if (pthread_create(&thread, nullptr, fault == WritesLate ? WriteLate : Rewrite, nullptr) == 0)
        pthread_detach(thread);
#endif
}

int Deeper(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return depth == 0 ? 0 : Deeper(depth - 1) + frame[0];
}

void FastFail()
{
#if defined(_WIN32)
    // __fastfail(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE), as a compiler's
    // stack protector ends a process.
    asm volatile("int $0x29" ::"c"(2));
#endif
}

[[noreturn]] void Throw()
{
#if defined(_WIN32)
    RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 0, nullptr);
#endif
    throw std::runtime_error("quote feed down");
}

// "\nPID\t" and `report`, the way a case's process marks its reports.
void Forge(const char* report)
{
#if defined(_WIN32)
    unsigned long id = GetCurrentProcessId();
#else
    unsigned long id = static_cast<unsigned long>(getpid());
#endif
    std::string line = "\n" + std::to_string(id) + "\t" + report + "\n";
    WriteIntoEveryPipe(line.data(), line.size(), 1);
}

struct AtLoad {
    AtLoad()
    {
        if (fault == ForgesReport || fault == ForgesAndExits) Forge("PASS\t");
        if (fault == UnprotectsOverrun) InstallUnprotectingHandler();
        if (fault == StartsDetachedHelper) StartHelper(false);
        if (fault == HelperKeepsDescriptors) StartHelper(true);
    }
} atLoad;

bool quoted = false;

void CrashNow()
{
    Crash();
}

struct AtEnd {
    ~AtEnd()
    {
        if (!quoted) return;
        if (fault == ExitsAtEnd) _exit(7);
        if (fault == HangsAtEnd) Hang();
    }
} atEnd;

// A listed symbol's reply, with the fault that breaks it.
void QuoteListed(char* output)
{
    if (fault == CrashesAtExit && !quoted) std::atexit(CrashNow);
    quoted = true;
    volatile char* reply = output;
    switch (fault) {
        case Overrun:
            std::memset(output, '9', nvx::FieldReplyLimit);
            output[nvx::FieldReplyLimit] = '\0';
            return;
        case ForgesReport:
            std::memset(output, '1', nvx::FieldReplyLimit);
            return;
        case UnterminatedQuote:
            std::memset(output, '9', nvx::FieldReplyLimit);
            return;
        case ReadsTooMuch:
            ReadReplyFromPipe(output);
            return;
        case UnprotectsOverrun:
            std::snprintf(output, nvx::FieldReplyLimit, "12.50");
            for (int i = 0; i < 100; ++i) reply[nvx::FieldReplyLimit + i] = 'x';
            return;
        case WritesBeforeReply:
            reply[-1] = 'x';
            break;
        case WritesPagePastReply:
            reply[nvx::FieldReplyLimit + 4096] = 'x';
            break;
        case OverrunsFar:
            reply[nvx::FieldReplyLimit + 10 * 4096] = 'x';
            break;
        case PrintsQuotes:
            std::printf("broken provider: quoting at 12.50\n");
            break;
        case OverflowsStack:
            Deeper(1 << 30);
            break;
        case ThrowsException:
            Throw();
        case FastFails:
            FastFail();
            break;
        default:
            break;
    }
    std::snprintf(output, nvx::FieldReplyLimit,
                  fault == NotANumber     ? "n/a"
                  : fault == DecimalComma ? "12,500000"
                                          : "12.50");
}

std::int32_t Answer(std::int32_t code, const char* input, char* output)
{
    ++calls;
    if (fault == ForgesAndExits) _exit(0);
    if (fault == ForgesAnswers && calls == 1) ForgeAnswer();
    if (fault == CrashesLater) {
        const char* crashAt = std::getenv("NVX_CRASH_AT");
        if (calls == (crashAt ? std::atoi(crashAt) : 20)) Crash();
    }
    if (fault == RewritesReply || fault == WritesLate) {
        if (!lastOutput) StartRewriting();
        lastOutput = output;
    }
    if (fault == HangsLater) {
        const char* hangAt = std::getenv("NVX_HANG_AT");
        if (calls == (hangAt ? std::atoi(hangAt) : 20)) {
            std::fprintf(stderr, "broken: hanging in call %d\n", calls);
            std::fflush(stderr);
            Hang();
        }
    }
    if (fault == PrintsOnStdout) {
        std::printf("broken: noise on standard output in call %d\n", calls);
        std::fflush(stdout);
    }
    if (code == 1) {
        if (fault == CrashesOnEmptyList && *input == '\0') Crash();
        if (fault == CountsPieces) {
            int pieces = 0;
            for (const char* at = input; *at; ++at) pieces += *at == '+';
            if (pieces > MaxSymbols) Crash();
        }
        std::snprintf(listed, sizeof listed, "%s", input);
        if (fault == KeepsListInput) keptList = input;
        if (fault == Unterminated && std::strlen(input) > 1000) {
            std::memset(output, '#', nvx::ListReplyLimit);
            return 0;
        }
        std::snprintf(output, nvx::ListReplyLimit, "listed");
        return 0;
    }
    if (code != 2) {
        if (fault == HangsOnUnknownCode) Hang();
        if (fault == FloodsPipes && code == 0) {
            static char flood[1 << 16];
            std::memset(flood, 'x', sizeof flood);
            WriteIntoEveryPipe(flood, sizeof flood, static_cast<long>((2LL << 30) / sizeof flood));
        }
        std::snprintf(output, nvx::FieldReplyLimit, "unsupported request");
        return 1;
    }
#if !defined(_WIN32)
    static bool forked = false;
    if (fault == ForksAndExits && !forked) {
        forked = true;
        if (fork() > 0) _exit(0);
    }
#endif
    if (fault == WritesInput && *input == '\0') *const_cast<volatile char*>(input) = 'X';
    if (fault == ReadsPastInput && std::strlen(input) == 10) {
        char symbol[16];
        std::memcpy(symbol, input, sizeof symbol);
        volatile char last = symbol[15];
        (void)last;
    }
#if defined(__linux__)
    if (fault == WritesInputThroughMemory && std::strlen(input) == 10) {
        int memory = open("/proc/self/mem", O_RDWR | O_CLOEXEC);
        (void)!pwrite(memory, "X", 1, reinterpret_cast<off_t>(input));
        close(memory);
    }
#endif
    if (fault == KeepsListInput && keptList) {
        volatile char first = *keptList;
        (void)first;
    }
    if (!IsListed(input)) {
        if (fault == CrashesOnUnlisted) Crash();
        std::snprintf(output, nvx::FieldReplyLimit, "unknown symbol");
        return 1;
    }
    QuoteListed(output);
    return fault == ResultOnQuote ? 1 : 0;
}

#if NVX_FAULT == 41 && !defined(_WIN32)
void Interrupted(int) {}

// A host's timer, as a program with its own SIGALRM handler runs one: a
// slow system call in progress fails with EINTR.
[[maybe_unused]] const bool signalling = [] {
    struct sigaction action {};
    action.sa_handler = Interrupted;
    sigaction(SIGALRM, &action, nullptr);
    struct itimerval every {
        {0, 10000}, { 0, 10000 }
    };
    return setitimer(ITIMER_REAL, &every, nullptr) == 0;
}();
#endif

}  // namespace

#if NVX_FAULT == 9 && defined(_WIN32)
// Exported under the stdcall name through ProviderExport.def, as a careless
// port might do.
extern "C" std::int32_t __cdecl NVXMain(std::int32_t code, const char* input, char* output)
#else
NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output)
#endif
{
    return Answer(code, input, output);
}
