#include "ProviderLibrary.h"

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>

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

// The directory of the running executable, with its final separator.
bool ExecutableDirectory(char* path, std::size_t pathSize)
{
    DWORD length = GetModuleFileNameA(nullptr, path, static_cast<DWORD>(pathSize));
    if (length == 0 || length >= pathSize) return false;
    char* slash = std::strrchr(path, '\\');
    char* other = std::strrchr(path, '/');
    if (!slash || (other && other > slash)) slash = other;
    if (!slash) return false;
    slash[1] = '\0';
    return true;
}

// `directory` and `file` into `path`, when that file exists.
bool FoundIn(const char* directory, const char* file, char* path, std::size_t pathSize)
{
    int written = std::snprintf(path, pathSize, "%s%s", directory, file);
    return written > 0 && static_cast<std::size_t>(written) < pathSize &&
           GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

// A full path, so that no search happens; the library's own dependencies are
// looked for beside it.
void* Open(const char* full, char* error, std::size_t errorSize)
{
    HMODULE library = LoadLibraryExA(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) ReportLoaderError("load", error, errorSize);
    return reinterpret_cast<void*>(library);
}

}  // namespace

// Beside the executable, then ..\lib\nvx\, then System32: never the current
// directory or PATH, where the default search order would pick up a planted
// copy.
void* nvx::LoadProviderLibrary(const char* file, char* error, std::size_t errorSize)
{
    char directory[MAX_PATH];
    char path[MAX_PATH + 64];
    bool beside = ExecutableDirectory(directory, sizeof directory);
    if (beside && FoundIn(directory, file, path, sizeof path)) return Open(path, error, errorSize);
    if (beside && std::strlen(directory) + sizeof "..\\lib\\nvx\\" < sizeof directory) {
        std::strcat(directory, "..\\lib\\nvx\\");
        if (FoundIn(directory, file, path, sizeof path)) return Open(path, error, errorSize);
    }
    HMODULE library = LoadLibraryExA(file, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library) ReportLoaderError("load", error, errorSize);
    return reinterpret_cast<void*>(library);
}

void* nvx::LoadLibraryAtPath(const char* path, char* error, std::size_t errorSize)
{
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full) {
        if (length != 0) SetLastError(ERROR_FILENAME_EXCED_RANGE);
        ReportLoaderError("load", error, errorSize);
        return nullptr;
    }
    return Open(full, error, errorSize);
}

TProviderEntry* nvx::FindProviderEntry(void* library, char* error, std::size_t errorSize)
{
    FARPROC entry = GetProcAddress(static_cast<HMODULE>(library), ProviderEntryName);
    if (!entry) ReportLoaderError("entry", error, errorSize);
    // FARPROC is a function pointer of another type: through void*, as the
    // platform intends.
    return reinterpret_cast<TProviderEntry*>(reinterpret_cast<void*>(entry));
}
