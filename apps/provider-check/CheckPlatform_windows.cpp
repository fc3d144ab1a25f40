#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CheckPlatform.h"

namespace nvx {

namespace {
// What an MSVC-built provider's C++ exception is raised as.
constexpr DWORD CxxExceptionCode = 0xE06D7363;
}  // namespace

#if !defined(_WIN64)
// Calls `entry` with three 4-byte arguments and measures how far the stack
// pointer is from where it was before the arguments were pushed: 0 when the
// entry removed them itself (stdcall), 12 when it left them (cdecl). The
// stack pointer is restored either way, so a wrong convention is reported
// rather than left to corrupt the caller.
extern "C" std::int32_t nvx_checked_call(void* entry, std::int32_t code, const char* input,
                                         char* output, long* stackLeft);
asm(R"(
    .text
    .globl _nvx_checked_call
_nvx_checked_call:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    movl %esp, %esi
    pushl 20(%ebp)
    pushl 16(%ebp)
    pushl 12(%ebp)
    call *8(%ebp)
    movl %esi, %ecx
    subl %esp, %ecx
    movl 24(%ebp), %edx
    movl %ecx, (%edx)
    movl %esi, %esp
    popl %edi
    popl %esi
    popl %ebp
    ret
)");
#endif

namespace {

const char CaseArgument[] = "--serve-case";

HANDLE reportChannel = INVALID_HANDLE_VALUE;
HANDLE requestChannel = INVALID_HANDLE_VALUE;

// What the fault handler hands to the reporting thread.
struct FaultSeen {
    FaultKind kind;
    std::uintptr_t address;
    DWORD code;
};
FaultSeen faultSeen;
HANDLE faultEvent = nullptr;

// Describes the fault, reports it and ends the process with the
// exception's code. A thread of its own, with a stack of its own: a stack
// overflow leaves the faulting thread too little to write a report with.
DWORD WINAPI ReportFaults(void*)
{
    WaitForSingleObject(faultEvent, INFINITE);
    static char text[1024];
    DescribeFault(faultSeen.kind, faultSeen.address, text, sizeof text);
    WriteReport(text, std::strlen(text));
    TerminateProcess(GetCurrentProcess(), faultSeen.code);
    return 0;
}

// Hands the fault to ReportFaults, without the error dialog or debugger
// that an unhandled exception would bring up, and waits to be ended.
LONG WINAPI OnFault(EXCEPTION_POINTERS* fault)
{
    const EXCEPTION_RECORD* record = fault->ExceptionRecord;
    faultSeen = FaultSeen{FaultKind::Other, 0, record->ExceptionCode};
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        ULONG_PTR access = record->ExceptionInformation[0];
        faultSeen.kind = access == 0   ? FaultKind::Read
                         : access == 1 ? FaultKind::Write
                                       : FaultKind::Access;
        faultSeen.address = record->ExceptionInformation[1];
    } else if (record->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
        faultSeen.kind = FaultKind::StackOverflow;
    } else if (record->ExceptionCode == CxxExceptionCode) {
        faultSeen.kind = FaultKind::CxxException;
    }
    SetEvent(faultEvent);
    for (;;) Sleep(INFINITE);
}

// Quotes one argument the way the C runtime splits a command line.
std::string Quoted(const std::string& argument)
{
    std::string text = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') backslashes = backslashes * 2 + 1;
        text.append(backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, '\\');
    return text + "\"";
}

[[noreturn]] void Fatal(const char* what)
{
    std::fprintf(stderr, "nvx-provider-check: %s failed (error %lu)\n", what,
                 static_cast<unsigned long>(GetLastError()));
    std::exit(3);
}

}  // namespace

std::size_t PageSize()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

SharedMemory CreateSharedMemory(std::size_t size)
{
    // A name no other checker uses at the same time, for the case's
    // process to open the section by.
    static volatile LONG made = 0;
    SharedMemory memory;
    memory.name = "Local\\nvx-provider-check-" + std::to_string(GetCurrentProcessId()) + "-" +
                  std::to_string(InterlockedIncrement(&made));
    auto bytes = static_cast<unsigned long long>(size);
    HANDLE section =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                           static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes),
                           memory.name.c_str());
    if (!section) Fatal("CreateFileMapping");
    memory.base = static_cast<char*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, size));
    if (!memory.base) Fatal("MapViewOfFile");
    memory.size = size;
    memory.section = section;
    return memory;
}

void ReleaseSharedMemory(SharedMemory& memory)
{
    if (!memory.base) return;
    UnmapViewOfFile(memory.base);
    CloseHandle(static_cast<HANDLE>(memory.section));
    memory.base = nullptr;
}

namespace {

void Protect(char* data, std::size_t size, DWORD protection)
{
    std::size_t page = PageSize();
    std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data) / page * page;
    std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data + size);
    DWORD previous;
    if (!VirtualProtect(reinterpret_cast<void*>(first), end - first, protection, &previous))
        Fatal("VirtualProtect");
}

}  // namespace

void ProtectReadWrite(char* data, std::size_t size)
{
    Protect(data, size, PAGE_READWRITE);
}

void ProtectNoAccess(char* data, std::size_t size)
{
    Protect(data, size, PAGE_NOACCESS);
}

bool IsNoAccess(const char* pages, std::size_t size)
{
    const char* end = pages + size;
    for (const char* at = pages; at < end;) {
        MEMORY_BASIC_INFORMATION region;
        if (VirtualQuery(at, &region, sizeof region) == 0) return false;
        if (region.State != MEM_COMMIT || region.Protect != PAGE_NOACCESS) return false;
        at = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    }
    return true;
}

// 64-bit Windows has one calling convention: there is nothing to check.
std::int32_t CallEntry(TProviderEntry* entry, std::int32_t code, const char* input, char* output,
                       long* stackLeft)
{
#if defined(_WIN64)
    *stackLeft = 0;
    return entry(code, input, output);
#else
    return nvx_checked_call(reinterpret_cast<void*>(entry), code, input, output, stackLeft);
#endif
}

bool ChecksCallingConvention()
{
#if defined(_WIN64)
    return false;
#else
    return true;
#endif
}

void SleepMilliseconds(int milliseconds)
{
    Sleep(static_cast<DWORD>(milliseconds));
}

void WriteReport(const char* text, std::size_t length)
{
    // One write, so that the line goes in whole; not on the stack, which a
    // stack overflow leaves little of.
    // Formatted by hand, as little stack as can be.
    static char line[4096];
    char digits[24];
    int count = 0;
    for (DWORD id = GetCurrentProcessId(); id > 0 || count == 0; id /= 10)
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
    DWORD written = 0;
    while (used > 0 && WriteFile(reportChannel, at, static_cast<DWORD>(used), &written, nullptr) &&
           written > 0) {
        at += written;
        used -= written;
    }
}

void PrepareChild()
{
    // The requests come on a handle of their own; the provider reads
    // nothing from standard input.
    if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_INPUT_HANDLE), GetCurrentProcess(),
                         &requestChannel, 0, FALSE, DUPLICATE_SAME_ACCESS))
        Fatal("DuplicateHandle");
    HANDLE nothing = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (nothing == INVALID_HANDLE_VALUE) Fatal("CreateFile");
    SetStdHandle(STD_INPUT_HANDLE, nothing);
    int nothingDescriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(nothing), 0);
    if (nothingDescriptor >= 0) _dup2(nothingDescriptor, 0);
    std::fflush(stdout);
    _dup2(_fileno(stderr), _fileno(stdout));
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // Room for the handler to report a stack overflow in.
    ULONG reserve = 64 * 1024;
    SetThreadStackGuarantee(&reserve);
    faultEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!faultEvent) Fatal("CreateEvent");
    HANDLE reporter = CreateThread(nullptr, 64 * 1024, ReportFaults, nullptr, 0, nullptr);
    if (!reporter) Fatal("CreateThread");
    CloseHandle(reporter);
    SetUnhandledExceptionFilter(OnFault);
}

bool WaitForRing()
{
    char rings[256];
    DWORD got = 0;
    return ReadFile(requestChannel, rings, sizeof rings, &got, nullptr) && got > 0;
}

unsigned long CurrentProcessId()
{
    return GetCurrentProcessId();
}

void EndChild()
{
    std::fflush(stderr);
    std::exit(0);
}

namespace {

// The file's volume and index, which name it whatever path reaches it;
// false when it cannot be opened to ask.
bool FileIdentity(const char* path, BY_HANDLE_FILE_INFORMATION& identity)
{
    // Opened without access to its data, and so for a file that another
    // process has open, or that is a directory.
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool known = GetFileInformationByHandle(file, &identity) != 0;
    CloseHandle(file);
    return known;
}

volatile LONG stopEvent = -1;

BOOL WINAPI OnStop(DWORD event)
{
    InterlockedExchange(&stopEvent, static_cast<LONG>(event));
    return TRUE;
}

}  // namespace

bool SameFile(const char* first, const char* second)
{
    BY_HANDLE_FILE_INFORMATION one{};
    BY_HANDLE_FILE_INFORMATION other{};
    return FileIdentity(first, one) && FileIdentity(second, other) &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

namespace {

struct ThreadWork {
    void (*work)(void*);
    void* context;
    volatile LONG running;
};

DWORD WINAPI RunThreadWork(void* work)
{
    ThreadWork& thread = *static_cast<ThreadWork*>(work);
    thread.work(thread.context);
    InterlockedDecrement(&thread.running);
    return 0;
}

}  // namespace

bool RunOnThreads(int threads, void (*work)(void*), void* context)
{
    // Shared with threads that may outlive this call: the process ends soon
    // after a request to stop.
    auto* shared = new ThreadWork{work, context, threads};
    std::vector<HANDLE> started;
    for (int i = 0; i < threads; ++i) {
        HANDLE thread = CreateThread(nullptr, 0, RunThreadWork, shared, 0, nullptr);
        if (!thread) Fatal("CreateThread");
        started.push_back(thread);
    }
    while (InterlockedCompareExchange(&shared->running, 0, 0) > 0) {
        if (StopRequest()) return false;
        Sleep(10);
    }
    // Ended, not only done: a thread still on its way out when the process
    // exits makes Wine complain on standard error.
    for (HANDLE thread : started) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    delete shared;
    return true;
}

int ProcessorCount()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

void PrepareChecker()
{
    SetConsoleCtrlHandler(OnStop, TRUE);
}

const char* StopRequest()
{
    switch (stopEvent) {
        case -1:
            return nullptr;
        case CTRL_C_EVENT:
            return "Ctrl-C";
        case CTRL_BREAK_EVENT:
            return "Ctrl-Break";
        default:
            return "the console's closing";
    }
}

// The case's process is this program again, with the name and size of the
// case's memory put before the checker's own arguments.
nvx::ChildProgram CaseProgram(const SharedMemory& memory, int argc, char** argv)
{
    char self[MAX_PATH];
    DWORD selfLength = GetModuleFileNameA(nullptr, self, sizeof self);
    if (selfLength == 0 || selfLength >= sizeof self) Fatal("GetModuleFileName");
    nvx::ChildProgram program;
    program.command = Quoted(self) + " " + CaseArgument + " " + Quoted(memory.name) + " " +
                      std::to_string(memory.size);
    for (int i = 1; i < argc; ++i) program.command += " " + Quoted(argv[i]);
    return program;
}

void CaseProgramStarted(const SharedMemory&) {}

bool IsCaseChild(int& argc, char**& argv, SharedMemory& memory)
{
    if (argc < 4 || std::strcmp(argv[1], CaseArgument) != 0) return false;
    memory.name = argv[2];
    memory.size = static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10));
    HANDLE section = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, memory.name.c_str());
    if (!section) Fatal("OpenFileMapping");
    memory.base = static_cast<char*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, memory.size));
    if (!memory.base) Fatal("MapViewOfFile");
    memory.section = section;
    // The case's standard output is its report channel, and this process's
    // alone: what it starts does not get it.
    if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(),
                         &reportChannel, 0, FALSE, DUPLICATE_SAME_ACCESS))
        Fatal("DuplicateHandle");
    // What is left reads as the checker's own command line.
    argv[3] = argv[0];
    argv += 3;
    argc -= 3;
    return true;
}

}  // namespace nvx
