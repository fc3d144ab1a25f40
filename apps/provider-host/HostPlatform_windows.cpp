#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "HostPlatform.h"
#include "ProcessPlatform.h"

namespace nvx {

namespace {

HANDLE requests = INVALID_HANDLE_VALUE;
HANDLE protocolChannel = INVALID_HANDLE_VALUE;

// An unhandled exception would otherwise bring up a dialog or, under Wine,
// a debugger, and keep the host alive long after the provider died.
LONG WINAPI OnCrash(EXCEPTION_POINTERS* fault)
{
    DWORD code = fault->ExceptionRecord->ExceptionCode;
    char ending[80];
    nvx::DescribeEnding(code, ending, sizeof ending);
    char text[128];
    int length =
        std::snprintf(text, sizeof text, "nvx-provider-host: the provider crashed: %s\n", ending);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

Status TakeProtocolChannel()
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(OnCrash);
    requests = GetStdHandle(STD_INPUT_HANDLE);
    std::fflush(stdout);
    // Not inheritable: a process the provider starts does not get it.
    if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(),
                         &protocolChannel, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        DWORD error = GetLastError();
        return Status::Error(
            "take the channel", "standard output",
            "cannot move the replies off standard output (error " + std::to_string(error) + ")");
    }
    // A provider may print through the handle or through the C runtime.
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    _dup2(_fileno(stderr), _fileno(stdout));
    return Status();
}

long ReadRequests(char* data, std::size_t size)
{
    DWORD count = 0;
    if (ReadFile(requests, data, static_cast<DWORD>(size), &count, nullptr))
        return static_cast<long>(count);
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

bool WriteReplies(const char* data, std::size_t size)
{
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(protocolChannel, data, static_cast<DWORD>(size), &written, nullptr) ||
            written == 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

// Wine exports wine_get_dos_file_name from kernel32; Windows does not, and
// there a leading '/' keeps its meaning, the current drive's root.
std::string LoaderPath(const char* file)
{
    if (file[0] != '/') return file;
    using ToDosName = WCHAR* CDECL(const char*);
    FARPROC found = GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name");
    if (!found) return file;
    auto toDosName = reinterpret_cast<ToDosName*>(reinterpret_cast<void (*)()>(found));
    WCHAR* dosName = toDosName(file);
    if (!dosName) return file;
    std::string path;
    int size = WideCharToMultiByte(CP_ACP, 0, dosName, -1, nullptr, 0, nullptr, nullptr);
    if (size > 1) {
        path.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_ACP, 0, dosName, -1, &path[0], size, nullptr, nullptr);
        path.resize(static_cast<std::size_t>(size - 1));
    }
    HeapFree(GetProcessHeap(), 0, dosName);
    return path.empty() ? std::string(file) : path;
}

}  // namespace nvx
