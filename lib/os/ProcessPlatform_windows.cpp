// Provider processes on Windows: the command line runs suspended, is put in
// a job object that kills everything in it when its last handle closes (so
// when this process ends, however it ends), then resumed. Its standard
// input and output are named pipes, our ends overlapped, so that every wait
// has a deadline: an anonymous pipe cannot be read with one.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <memory>

#include "ProcessPlatform.h"

namespace nvx {

struct ProcessChild {
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    HANDLE input = INVALID_HANDLE_VALUE;   // our end of its standard input
    HANDLE output = INVALID_HANDLE_VALUE;  // our end of its standard output
    HANDLE done = nullptr;                 // signalled when an overlapped transfer ends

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

std::string Failure(const char* what)
{
    return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

DWORD MillisecondsLeft(ProcessDeadline deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000L * 1000 * 1000 ? 1000UL * 1000 * 1000 : static_cast<DWORD>(left);
}

// A pipe whose one end is ours, overlapped and not inheritable, and whose
// other end the child inherits. `inbound`: the child writes into it.
bool MakePipe(bool inbound, HANDLE& ours, HANDLE& theirs, std::string& why)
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
        why = Failure("CreateNamedPipe");
        return false;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    theirs = CreateFileA(name, inbound ? GENERIC_WRITE : GENERIC_READ, 0, &inheritable,
                         OPEN_EXISTING, 0, nullptr);
    if (theirs == INVALID_HANDLE_VALUE) {
        why = Failure("CreateFile on the pipe");
        return false;
    }
    return true;
}

IoResult Classify(DWORD error, const char* what, std::string& why)
{
    if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED)
        return IoResult::Closed;
    SetLastError(error);
    why = Failure(what);
    return IoResult::Failed;
}

// One overlapped ReadFile or WriteFile, waited for until `deadline`.
IoResult Transfer(ProcessChild& child, bool write, char* data, DWORD size, DWORD& moved,
                  ProcessDeadline deadline, std::string& why)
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
        if (error != ERROR_IO_PENDING) return Classify(error, what, why);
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
        return Classify(GetLastError(), what, why);
    return IoResult::Done;
}

void Describe(DWORD code, ChildEnding& ending)
{
    char text[48];
    // NTSTATUS values: what an unhandled exception leaves as the exit code.
    ending.crashed = code >= 0xC0000000UL;
    std::snprintf(text, sizeof text, ending.crashed ? "exception 0x%08lx" : "exit status %lu",
                  static_cast<unsigned long>(code));
    ending.how = text;
}

}  // namespace

ProcessChild* LaunchChild(const std::string& command, std::string& why)
{
    auto child = std::make_unique<ProcessChild>();
    child->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    child->job = CreateJobObjectA(nullptr, nullptr);
    if (!child->done || !child->job) {
        why = Failure(child->done ? "CreateJobObject" : "CreateEvent");
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(child->job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
        why = Failure("SetInformationJobObject");
        return nullptr;
    }

    HANDLE theirInput = INVALID_HANDLE_VALUE, theirOutput = INVALID_HANDLE_VALUE;
    HANDLE theirError = nullptr;
    bool piped = MakePipe(false, child->input, theirInput, why) &&
                 MakePipe(true, child->output, theirOutput, why);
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
        std::string line = command;
        started = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                                 nullptr, nullptr, &startup, &process);
        if (!started) why = Failure("CreateProcess");
    }
    for (HANDLE handle : {theirInput, theirOutput, theirError})
        if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (!started) return nullptr;

    child->process = process.hProcess;
    // Outside the job it could outlive us: it never runs unless it is in.
    if (!AssignProcessToJobObject(child->job, process.hProcess)) {
        why = Failure("AssignProcessToJobObject");
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, TerminationWait);
        CloseHandle(process.hThread);
        return nullptr;
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    return child.release();
}

IoResult WriteToChild(ProcessChild& child, const char* data, std::size_t size,
                      ProcessDeadline deadline, std::string& why)
{
    while (size > 0) {
        DWORD written = 0;
        IoResult result = Transfer(child, true, const_cast<char*>(data), static_cast<DWORD>(size),
                                   written, deadline, why);
        if (result != IoResult::Done) return result;
        data += written;
        size -= written;
    }
    return IoResult::Done;
}

IoResult ReadFromChild(ProcessChild& child, char* data, std::size_t size, std::size_t& got,
                       ProcessDeadline deadline, std::string& why)
{
    got = 0;
    for (;;) {
        DWORD read = 0;
        IoResult result =
            Transfer(child, false, data, static_cast<DWORD>(size), read, deadline, why);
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
        Describe(code, ending);
    else if (ended)
        ending.how = "status unknown";
    return ending;
}

}  // namespace nvx
