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

const char CaseArgument[] = "--run-case";

HANDLE reportChannel = INVALID_HANDLE_VALUE;

// Reports the fault and ends the process with the exception's code, without
// the error dialog or debugger that an unhandled exception would bring up.
LONG WINAPI OnFault(EXCEPTION_POINTERS* fault)
{
    const EXCEPTION_RECORD* record = fault->ExceptionRecord;
    // Not on the stack, which a stack overflow leaves little of.
    static char text[1024];
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        ULONG_PTR access = record->ExceptionInformation[0];
        FaultKind kind = access == 0   ? FaultKind::Read
                         : access == 1 ? FaultKind::Write
                                       : FaultKind::Access;
        DescribeFault(kind, record->ExceptionInformation[1], text, sizeof text);
    } else if (record->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
        DescribeFault(FaultKind::StackOverflow, 0, text, sizeof text);
    } else if (record->ExceptionCode == CxxExceptionCode) {
        DescribeFault(FaultKind::CxxException, 0, text, sizeof text);
    } else {
        DescribeFault(FaultKind::Other, 0, text, sizeof text);
    }
    WriteReport(text, std::strlen(text));
    TerminateProcess(GetCurrentProcess(), record->ExceptionCode);
    return EXCEPTION_CONTINUE_SEARCH;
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

GuardedPages AllocateGuarded(std::size_t dataPages, std::size_t guardPages)
{
    std::size_t page = PageSize();
    std::size_t guardSize = guardPages * page;
    char* base = static_cast<char*>(VirtualAlloc(nullptr, dataPages * page + 2 * guardSize,
                                                 MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
    if (!base) Fatal("VirtualAlloc");
    char* data = base + guardSize;
    DWORD previous;
    if (!VirtualProtect(data, dataPages * page, PAGE_READWRITE, &previous)) Fatal("VirtualProtect");
    return GuardedPages{base, data, data + dataPages * page, guardSize};
}

void ProtectReadOnly(char* data, std::size_t size)
{
    std::size_t page = PageSize();
    std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data) / page * page;
    std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data + size);
    DWORD previous;
    if (!VirtualProtect(reinterpret_cast<void*>(first), end - first, PAGE_READONLY, &previous))
        Fatal("VirtualProtect");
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
    static char line[4096];
    std::size_t used = static_cast<std::size_t>(std::snprintf(
        line, sizeof line, "\n%lu\t", static_cast<unsigned long>(GetCurrentProcessId())));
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
    std::fflush(stdout);
    _dup2(_fileno(stderr), _fileno(stdout));
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // Room for the handler to report a stack overflow in.
    ULONG reserve = 64 * 1024;
    SetThreadStackGuarantee(&reserve);
    SetUnhandledExceptionFilter(OnFault);
}

void EndChild()
{
    std::fflush(stderr);
    std::exit(0);
}

// The case's process is this program again, with the case and the run put
// before the checker's own arguments.
nvx::ChildProgram CaseProgram(int caseIndex, int run, int argc, char** argv)
{
    char self[MAX_PATH];
    DWORD selfLength = GetModuleFileNameA(nullptr, self, sizeof self);
    if (selfLength == 0 || selfLength >= sizeof self) Fatal("GetModuleFileName");
    nvx::ChildProgram program;
    program.command = Quoted(self) + " " + CaseArgument + " " + std::to_string(caseIndex) + " " +
                      std::to_string(run);
    for (int i = 1; i < argc; ++i) program.command += " " + Quoted(argv[i]);
    return program;
}

bool IsCaseChild(int& argc, char**& argv, int& caseIndex, int& run)
{
    if (argc < 4 || std::strcmp(argv[1], CaseArgument) != 0) return false;
    caseIndex = std::atoi(argv[2]);
    run = std::atoi(argv[3]);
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
