/*
 * Runs each check in a separate copy of the program and supplies the memory, call and fault
 * handling that the check needs on Windows. The parent creates a pipe, starts the child inside a
 * job object, waits for it up to a timeout, and turns its exit code and the piped text into a
 * ChildOutcome. The child first calls IsCaseChild, which stores the pipe's handle in
 * reportChannel, and then PrepareChild, which installs OnFault. WriteReport and OnFault both
 * depend on that handle, so the order matters. Failures of the set-up calls that are checked go to
 * Fatal, which exits with status 3.
 */
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CheckPlatform.h"

#if !defined(_WIN64)
// Calls `entry` with three 4-byte arguments and measures how far the stack
// pointer is from where it was before the arguments were pushed: 0 when the
// entry removed them itself (stdcall), 12 when it left them (cdecl). The
// stack pointer is restored either way, so a wrong convention is reported
// rather than left to corrupt the caller.
extern "C" std::int32_t nvx_checked_call(void* entry, std::int32_t code, const char* input,
                                         char* output, long* stackLeft);
// The saved frame puts entry at 8(%ebp) and stackLeft at 24(%ebp). %esi keeps the stack pointer
// from before the three pushes and relies on the entry preserving that register. If the entry pops
// nothing, %esp is still 12 lower and the difference is 12; if it pops 16 bytes, the difference is
// -4. %eax is not touched after the call, so the entry's result passes through.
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

// Set by IsCaseChild in a child process; the parent leaves it invalid and reads from the other end
// of the pipe.
HANDLE reportChannel = INVALID_HANDLE_VALUE;

// Returns null for a code outside the table, and RunInChild then treats the child as having exited
// normally with that status.
const char* ExceptionName(DWORD code)
{
    static const struct {
        DWORD code;
        const char* name;
    } names[] = {
        {EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION"},
        {EXCEPTION_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW"},
        {EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {EXCEPTION_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION"},
        {EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {EXCEPTION_INT_OVERFLOW, "EXCEPTION_INT_OVERFLOW"},
        {EXCEPTION_FLT_DIVIDE_BY_ZERO, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {EXCEPTION_FLT_INVALID_OPERATION, "EXCEPTION_FLT_INVALID_OPERATION"},
        {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {EXCEPTION_DATATYPE_MISALIGNMENT, "EXCEPTION_DATATYPE_MISALIGNMENT"},
        {EXCEPTION_IN_PAGE_ERROR, "EXCEPTION_IN_PAGE_ERROR"},
        {EXCEPTION_BREAKPOINT, "EXCEPTION_BREAKPOINT"},
        {EXCEPTION_NONCONTINUABLE_EXCEPTION, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        {EXCEPTION_INVALID_DISPOSITION, "EXCEPTION_INVALID_DISPOSITION"},
        {EXCEPTION_GUARD_PAGE, "EXCEPTION_GUARD_PAGE"},
    };
    for (const auto& entry : names)
        if (entry.code == code) return entry.name;
    return nullptr;
}

// Reports the fault and ends the process with the exception's code, without
// the error dialog or debugger that an unhandled exception would bring up.
LONG WINAPI OnFault(EXCEPTION_POINTERS* fault)
{
    const EXCEPTION_RECORD* record = fault->ExceptionRecord;
    char text[512];
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        ULONG_PTR kind = record->ExceptionInformation[0];
        // Windows gives 0 for a read and 1 for a write; other kinds, such as a blocked execution,
        // become -1.
        int access = kind == 0 ? 0 : kind == 1 ? 1 : -1;
        DescribeFault(record->ExceptionInformation[1], access, text, sizeof text);
    } else {
        // -2 tells DescribeFault that there is no address to look up.
        DescribeFault(0, -2, text, sizeof text);
    }
    WriteReport(text, std::strlen(text));
    // The exception code becomes the exit code, which RunInChild passes to ExceptionName to
    // recognise a crash.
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
        // Backslashes are special only before a quote: n of them become 2n + 1, so one backslash
        // and a quote become three backslashes and a quote. Before other characters they are
        // copied unchanged.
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

// The buffer's end, not its start, lies on a page boundary, so the first byte past it faults. With
// 4096-byte pages, 5000 bytes take two pages and start at offset 3192, followed by the no-access
// page. The start therefore has no particular alignment.
char* GuardedBuffer(std::size_t size)
{
    std::size_t page = PageSize();
    std::size_t pages = (size + page - 1) / page;
    if (pages == 0) pages = 1;
    char* base = static_cast<char*>(
        VirtualAlloc(nullptr, (pages + 1) * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!base) Fatal("VirtualAlloc");
    DWORD previous;
    if (!VirtualProtect(base + pages * page, page, PAGE_NOACCESS, &previous))
        Fatal("VirtualProtect");
    return base + pages * page - size;
}

void ProtectReadOnly(char* data, std::size_t size)
{
    std::size_t page = PageSize();
    // Protection works on whole pages, so the start is rounded down; bytes before data in that
    // first page become read-only too. The text must be copied in before this call.
    std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data) / page * page;
    std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data + size);
    DWORD previous;
    if (!VirtualProtect(reinterpret_cast<void*>(first), end - first, PAGE_READONLY, &previous))
        Fatal("VirtualProtect");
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

// Writes straight to the pipe without buffering, because TerminateProcess would discard buffered
// text. It loops over partial writes and gives up quietly on an error.
void WriteReport(const char* text, std::size_t length)
{
    DWORD written = 0;
    while (length > 0 &&
           WriteFile(reportChannel, text, static_cast<DWORD>(length), &written, nullptr) &&
           written > 0) {
        text += written;
        length -= written;
    }
}

void PrepareChild()
{
    // What the provider prints must not mix with the parent's result lines, so standard output is
    // sent to standard error, both for the C runtime and for direct users of the Windows handle.
    std::fflush(stdout);
    _dup2(_fileno(stderr), _fileno(stdout));
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(OnFault);
}

// The child is this program again, with the case, the run and the report
// channel's inherited handle put before the checker's own arguments. A job
// object holds it and everything it starts, so a timeout ends them all.
ChildOutcome RunInChild(int caseIndex, int run, int timeoutSeconds, int argc, char** argv)
{
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 1 << 16)) Fatal("CreatePipe");
    // Only the write end may be inherited; the child gets it under the same numeric value, which
    // is why the number can travel on the command line.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    char self[MAX_PATH];
    DWORD selfLength = GetModuleFileNameA(nullptr, self, sizeof self);
    if (selfLength == 0 || selfLength >= sizeof self) Fatal("GetModuleFileName");
    std::string command = Quoted(self) + " " + CaseArgument + " " + std::to_string(caseIndex) +
                          " " + std::to_string(run) + " " +
                          std::to_string(reinterpret_cast<std::uintptr_t>(writeEnd));
    for (int i = 1; i < argc; ++i) command += " " + Quoted(argv[i]);

    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (!job) Fatal("CreateJobObject");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    std::fflush(stdout);
    std::fflush(stderr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The child starts suspended so that it is put into the job before it runs any code; otherwise
    // a process it started early could fall outside the job.
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &process))
        Fatal("CreateProcess");
    AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    // The parent's copy has to be closed, or the read loop below would never see the end of the
    // pipe.
    CloseHandle(writeEnd);

    ChildOutcome outcome;
    DWORD waited = WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutSeconds) * 1000);
    if (waited == WAIT_TIMEOUT) {
        TerminateJobObject(job, 1);
        // Termination is asynchronous, so this waits until the process is really gone. A timed-out
        // child's report is not read.
        WaitForSingleObject(process.hProcess, INFINITE);
        outcome.how = ChildOutcome::TimedOut;
    } else {
        // Whatever the case started is not left behind.
        TerminateJobObject(job, 1);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        const char* name = ExceptionName(code);
        if (name) {
            outcome.how = ChildOutcome::Crashed;
            outcome.crashName = name;
        } else {
            outcome.how = ChildOutcome::Exited;
            outcome.exitStatus = static_cast<int>(code);
        }
        // The pipe is read only after the child has ended, so a report has to fit into the buffer
        // requested from CreatePipe.
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0)
            outcome.report.append(chunk, got);
    }
    CloseHandle(readEnd);
    CloseHandle(process.hProcess);
    CloseHandle(job);
    return outcome;
}

bool IsCaseChild(int& argc, char**& argv, int& caseIndex, int& run)
{
    // For "checker --run-case 3 0 264 lib.dll", argc goes from 6 to 2 and argv becomes "checker
    // lib.dll". Without the marker, nothing is changed.
    if (argc < 5 || std::strcmp(argv[1], CaseArgument) != 0) return false;
    caseIndex = std::atoi(argv[2]);
    run = std::atoi(argv[3]);
    reportChannel =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(argv[4], nullptr, 10)));
    // What is left reads as the checker's own command line.
    argv[4] = argv[0];
    argv += 4;
    argc -= 4;
    return true;
}
