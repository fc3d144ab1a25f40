#include "ProviderLibrary.h"

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

// Only 32-bit Windows is built: its exports keep the stdcall decoration, so
// entry names are resolved exactly as given.
static_assert(sizeof(void*) == 4, "the Windows build is 32-bit only");

namespace {

void ReportLoaderError(const char* stage, char* error, std::size_t errorSize)
{
    DWORD code = GetLastError();
    char text[256];
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    while (length > 0 &&
           (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' '))
        --length;
    if (length == 0)
        std::snprintf(error, errorSize, "%s: error %lu", stage, static_cast<unsigned long>(code));
    else
        std::snprintf(error, errorSize, "%s: %.*s", stage, static_cast<int>(length), text);
}

}  // namespace

// The application directory, then System32: never the current directory or
// PATH, where the default search order would pick up a planted copy.
void* LoadProviderLibrary(const char* file, char* error, std::size_t errorSize)
{
    HMODULE library = LoadLibraryExA(file, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!library) ReportLoaderError("load", error, errorSize);
    return reinterpret_cast<void*>(library);
}

// A full path, so that no search happens; the library's own dependencies are
// looked for beside it.
void* LoadLibraryAtPath(const char* path, char* error, std::size_t errorSize)
{
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full) {
        if (length != 0) SetLastError(ERROR_FILENAME_EXCED_RANGE);
        ReportLoaderError("load", error, errorSize);
        return nullptr;
    }
    HMODULE library = LoadLibraryExA(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) ReportLoaderError("load", error, errorSize);
    return reinterpret_cast<void*>(library);
}

void* FindProviderEntry(void* library, const char* name, char* error, std::size_t errorSize,
                        char* foundName, std::size_t foundNameSize)
{
    FARPROC entry = GetProcAddress(static_cast<HMODULE>(library), name);
    if (!entry) {
        ReportLoaderError("entry", error, errorSize);
    } else if (foundName) {
        std::snprintf(foundName, foundNameSize, "%s", name);
    }
    return reinterpret_cast<void*>(entry);
}
