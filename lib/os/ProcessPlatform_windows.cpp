// Sandboxed processes on Windows: the command line runs suspended, is put
// in a job object that kills everything in it when its last handle closes
// (so when this process ends, however it ends), then resumed. Its standard
// input and output are named pipes, our ends overlapped, so that every wait
// has a deadline: an anonymous pipe cannot be read with one.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ProcessPlatform.h"

namespace nvx {

struct ProcessChild {
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    HANDLE input = INVALID_HANDLE_VALUE;   // our end of its standard input
    HANDLE output = INVALID_HANDLE_VALUE;  // our end of its standard output
    HANDLE done = nullptr;                 // signalled when an overlapped transfer ends
    DWORD id = 0;

    ~ProcessChild()
    {
        for (HANDLE* handle : {&input, &output})
            if (*handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
        for (HANDLE handle : {done, job, process})
            if (handle) CloseHandle(handle);
    }
};

namespace {

using Clock = std::chrono::steady_clock;

// After a process is told to end, how long to wait for it before its
// handles are let go anyway: never forever.
constexpr DWORD TerminationWait = 5000;

Status Failure(const char* stage, const std::string& subject, const char* call)
{
    DWORD error = GetLastError();
    return Status::Error(stage, subject,
                         std::string(call) + " failed (error " + std::to_string(error) + ")");
}

DWORD MillisecondsLeft(ProcessDeadline deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000L * 1000 * 1000 ? 1000UL * 1000 * 1000 : static_cast<DWORD>(left);
}

// A pipe whose one end is ours, overlapped and not inheritable, and whose
// other end the child inherits. `inbound`: the child writes into it.
bool MakePipe(bool inbound, HANDLE& ours, HANDLE& theirs, const std::string& command,
              Status& status)
{
    static LONG made = 0;
    char name[96];
    std::snprintf(name, sizeof name, "\\\\.\\pipe\\nvx-provider-%lu-%ld",
                  static_cast<unsigned long>(GetCurrentProcessId()), InterlockedIncrement(&made));
    ours = CreateNamedPipeA(name,
                            (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) |
                                FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 64 * 1024,
                            64 * 1024, 0, nullptr);
    if (ours == INVALID_HANDLE_VALUE) {
        status = Failure("start", command, "CreateNamedPipe");
        return false;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    theirs = CreateFileA(name, inbound ? GENERIC_WRITE : GENERIC_READ, 0, &inheritable,
                         OPEN_EXISTING, 0, nullptr);
    if (theirs == INVALID_HANDLE_VALUE) {
        status = Failure("start", command, "CreateFile on the pipe");
        return false;
    }
    return true;
}

IoResult Classify(DWORD error, bool write, const char* what, Status& status)
{
    if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED)
        return IoResult::Closed;
    SetLastError(error);
    status = Failure(write ? "write" : "read", std::string(), what);
    return IoResult::Failed;
}

// One overlapped ReadFile or WriteFile, waited for until `deadline`.
IoResult Transfer(ProcessChild& child, bool write, char* data, DWORD size, DWORD& moved,
                  ProcessDeadline deadline, Status& status)
{
    HANDLE pipe = write ? child.input : child.output;
    const char* what = write ? "WriteFile" : "ReadFile";
    OVERLAPPED transfer{};
    transfer.hEvent = child.done;
    ResetEvent(child.done);
    BOOL finished = write ? WriteFile(pipe, data, size, nullptr, &transfer)
                          : ReadFile(pipe, data, size, nullptr, &transfer);
    if (!finished) {
        DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) return Classify(error, write, what, status);
        if (WaitForSingleObject(child.done, MillisecondsLeft(deadline)) == WAIT_TIMEOUT) {
            CancelIoEx(pipe, &transfer);
            // It may have finished before it could be cancelled: what it
            // moved then is not lost.
            if (!GetOverlappedResult(pipe, &transfer, &moved, TRUE) || moved == 0)
                return IoResult::TimedOut;
            return IoResult::Done;
        }
    }
    if (!GetOverlappedResult(pipe, &transfer, &moved, FALSE))
        return Classify(GetLastError(), write, what, status);
    return IoResult::Done;
}

// What an MSVC-built program's C++ exception is raised as.
constexpr DWORD CxxExceptionCode = 0xE06D7363;

// Codes that a crashed process ends with. A fast fail ends the process at
// once, with no handler run, so its code is all there is to see.
const char* ExceptionName(DWORD code)
{
    static const struct {
        DWORD code;
        const char* name;
    } names[] = {
        {EXCEPTION_ACCESS_VIOLATION, "access violation"},
        {EXCEPTION_STACK_OVERFLOW, "stack overflow"},
        {EXCEPTION_ILLEGAL_INSTRUCTION, "illegal instruction"},
        {EXCEPTION_PRIV_INSTRUCTION, "privileged instruction"},
        {EXCEPTION_INT_DIVIDE_BY_ZERO, "integer division by zero"},
        {EXCEPTION_INT_OVERFLOW, "integer overflow"},
        {EXCEPTION_FLT_DIVIDE_BY_ZERO, "floating-point division by zero"},
        {EXCEPTION_FLT_INVALID_OPERATION, "invalid floating-point operation"},
        {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "array bounds exceeded"},
        {EXCEPTION_DATATYPE_MISALIGNMENT, "misaligned data"},
        {EXCEPTION_IN_PAGE_ERROR, "in-page error"},
        {EXCEPTION_BREAKPOINT, "breakpoint"},
        {EXCEPTION_NONCONTINUABLE_EXCEPTION, "noncontinuable exception"},
        {EXCEPTION_INVALID_DISPOSITION, "invalid disposition"},
        {EXCEPTION_GUARD_PAGE, "guard page"},
        {0xC0000409, "stack buffer overrun, a fast fail"},
        {0xC0000602, "fail-fast exception"},
        {CxxExceptionCode, "a C++ exception"},
    };
    for (const auto& entry : names)
        if (entry.code == code) return entry.name;
    return nullptr;
}

bool IsCrash(DWORD code)
{
    // NTSTATUS errors: what an unhandled exception leaves as the exit code.
    return code >= 0xC0000000UL || ExceptionName(code) != nullptr;
}

// Our environment with `additions` set on top, as CreateProcess takes it;
// empty when there is nothing to add (the child then inherits ours).
std::string EnvironmentBlock(const std::vector<std::string>& additions)
{
    if (additions.empty()) return "";
    std::string block;
    char* strings = GetEnvironmentStringsA();
    for (const char* at = strings; at && *at; at += std::strlen(at) + 1) {
        const char* equals = std::strchr(at + 1, '=');  // "=C:=C:\\" names start with '='
        std::size_t nameLength = equals ? static_cast<std::size_t>(equals - at) : 0;
        bool replaced = false;
        for (const std::string& addition : additions)
            replaced =
                replaced ||
                (nameLength > 0 && addition.size() > nameLength && addition[nameLength] == '=' &&
                 CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, at, static_cast<int>(nameLength),
                                addition.data(), static_cast<int>(nameLength)) == CSTR_EQUAL);
        if (!replaced) block.append(at, std::strlen(at) + 1);
    }
    if (strings) FreeEnvironmentStringsA(strings);
    for (const std::string& addition : additions)
        block.append(addition.c_str(), addition.size() + 1);
    block.push_back('\0');
    return block;
}

// Starts `line` suspended, inheriting only `handles`: a list of what it
// may inherit where the system takes one, else every inheritable handle
// (ours are not inheritable).
bool CreateSuspended(std::string line, HANDLE* handles, DWORD count, STARTUPINFOA& startup,
                     std::string& environment, PROCESS_INFORMATION& process)
{
    void* block = environment.empty() ? nullptr : &environment[0];
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::unique_ptr<char[]> storage(new char[size ? size : 1]);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    STARTUPINFOEXA extended{};
    extended.StartupInfo = startup;
    extended.StartupInfo.cb = sizeof extended;
    if (size && InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                handles, count * sizeof(HANDLE), nullptr, nullptr);
        extended.lpAttributeList = attributes;
        BOOL started = listed && CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE,
                                                CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                                                block, nullptr, &extended.StartupInfo, &process);
        DeleteProcThreadAttributeList(attributes);
        if (started) return true;
    }
    return CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, block,
                          nullptr, &startup, &process);
}

}  // namespace

ProcessChild* LaunchChild(const ChildProgram& program, Status& status)
{
    auto child = std::make_unique<ProcessChild>();
    child->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    child->job = CreateJobObjectA(nullptr, nullptr);
    if (!child->done || !child->job) {
        status = Failure("start", program.command, child->done ? "CreateJobObject" : "CreateEvent");
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(child->job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
        status = Failure("start", program.command, "SetInformationJobObject");
        return nullptr;
    }

    HANDLE theirInput = INVALID_HANDLE_VALUE, theirOutput = INVALID_HANDLE_VALUE;
    HANDLE theirError = nullptr;
    bool piped = MakePipe(false, child->input, theirInput, program.command, status) &&
                 MakePipe(true, child->output, theirOutput, program.command, status);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (piped && error && error != INVALID_HANDLE_VALUE)
        DuplicateHandle(GetCurrentProcess(), error, GetCurrentProcess(), &theirError, 0, TRUE,
                        DUPLICATE_SAME_ACCESS);

    PROCESS_INFORMATION process{};
    bool started = false;
    if (piped) {
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = theirInput;
        startup.hStdOutput = theirOutput;
        startup.hStdError = theirError;
        std::string environment = EnvironmentBlock(program.environment);
        HANDLE handles[3] = {theirInput, theirOutput, theirError};
        started = CreateSuspended(program.command, handles, theirError ? 3 : 2, startup,
                                  environment, process);
        if (!started) status = Failure("start", program.command, "CreateProcess");
    }
    for (HANDLE handle : {theirInput, theirOutput, theirError})
        if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (!started) return nullptr;

    child->process = process.hProcess;
    child->id = process.dwProcessId;
    // Outside the job it could outlive us: it never runs unless it is in.
    if (!AssignProcessToJobObject(child->job, process.hProcess)) {
        status = Failure("start", program.command, "AssignProcessToJobObject");
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, TerminationWait);
        CloseHandle(process.hThread);
        return nullptr;
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    return child.release();
}

unsigned long ChildProcessId(const ProcessChild& child)
{
    return child.id;
}

IoResult WriteToChild(ProcessChild& child, const char* data, std::size_t size,
                      ProcessDeadline deadline, Status& status)
{
    while (size > 0) {
        DWORD written = 0;
        IoResult result = Transfer(child, true, const_cast<char*>(data), static_cast<DWORD>(size),
                                   written, deadline, status);
        if (result != IoResult::Done) return result;
        data += written;
        size -= written;
    }
    return IoResult::Done;
}

IoResult ReadFromChild(ProcessChild& child, char* data, std::size_t size, std::size_t& got,
                       ProcessDeadline deadline, Status& status)
{
    got = 0;
    for (;;) {
        DWORD read = 0;
        IoResult result =
            Transfer(child, false, data, static_cast<DWORD>(size), read, deadline, status);
        if (result != IoResult::Done) return result;
        // A zero-byte write by the child reads as nothing at all.
        if (read == 0) {
            if (Clock::now() >= deadline) return IoResult::TimedOut;
            continue;
        }
        got = read;
        return IoResult::Done;
    }
}

// A read here is already a wait with a deadline of its own.
IoResult ReadFromChildOrEnd(ProcessChild& child, char* data, std::size_t size, std::size_t& got,
                            ProcessDeadline deadline, Status& status)
{
    return ReadFromChild(child, data, size, got, deadline, status);
}

ChildEvent WaitForChild(ProcessChild& child, bool watchOutput, ProcessDeadline deadline)
{
    // An anonymous wait for a pipe's data would need a read posted on it:
    // peek now and then instead.
    for (;;) {
        DWORD waiting = 0;
        if (watchOutput &&
            (!PeekNamedPipe(child.output, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0))
            return ChildEvent::Output;
        DWORD left = MillisecondsLeft(deadline);
        if (WaitForSingleObject(child.process, left < 10 ? left : 10) == WAIT_OBJECT_0)
            return ChildEvent::Ended;
        if (left == 0) return ChildEvent::TimedOut;
    }
}

ChildEnding EndChild(ProcessChild* child, ProcessDeadline endBy)
{
    std::unique_ptr<ProcessChild> owned(child);
    CloseHandle(child->input);
    child->input = INVALID_HANDLE_VALUE;
    bool ended = WaitForSingleObject(child->process, MillisecondsLeft(endBy)) == WAIT_OBJECT_0;
    // Whatever it started goes with it, whether or not it ended on its own.
    TerminateJobObject(child->job, 1);
    if (!ended) WaitForSingleObject(child->process, TerminationWait);
    ChildEnding ending;
    ending.onItsOwn = ended;
    DWORD code = 0;
    if (ended && GetExitCodeProcess(child->process, &code))
        ending = DescribeEnding(code);
    else if (ended)
        ending.how = "status unknown";
    ending.onItsOwn = ended;
    return ending;
}

void DescribeEnding(unsigned long status, char* text, std::size_t size)
{
    DWORD code = static_cast<DWORD>(status);
    const char* name = ExceptionName(code);
    if (name)
        std::snprintf(text, size, "0x%08lX (%s)", static_cast<unsigned long>(code), name);
    else if (IsCrash(code))
        std::snprintf(text, size, "0x%08lX", static_cast<unsigned long>(code));
    else
        std::snprintf(text, size, "exit status %lu", static_cast<unsigned long>(code));
}

ChildEnding DescribeEnding(unsigned long status)
{
    char text[80];
    DescribeEnding(status, text, sizeof text);
    ChildEnding ending;
    ending.onItsOwn = true;
    ending.crashed = IsCrash(static_cast<DWORD>(status));
    ending.exitStatus = ending.crashed ? 0 : static_cast<int>(status);
    ending.how = text;
    return ending;
}

std::string ModuleIdentity(const void* address)
{
    HMODULE module = nullptr;
    char path[MAX_PATH];
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<const char*>(address), &module))
        return "";
    DWORD length = GetModuleFileNameA(module, path, sizeof path);
    if (length == 0 || length >= sizeof path) return "";
    char full[MAX_PATH];
    DWORD fullLength = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (fullLength == 0 || fullLength >= sizeof full) return "";
    // Windows paths name the same file whatever their letters' case.
    CharLowerBuffA(full, fullLength);
    return std::string(full, fullLength);
}

}  // namespace nvx
