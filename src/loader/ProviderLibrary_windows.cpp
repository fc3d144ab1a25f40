#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "LoaderPlatform.h"
#include "ProviderLibrary.h"

namespace nvx {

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

const char* KindOf(unsigned short mode)
{
    switch (mode & _S_IFMT) {
        case _S_IFREG:
            return nullptr;
        case _S_IFDIR:
            return "a directory";
        case _S_IFCHR:
            return "a character device";
        case _S_IFIFO:
            return "a FIFO";
        default:
            return "not a regular file";
    }
}

}  // namespace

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

bool PathExists(const char* path)
{
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

// A device is named \\.\NAME (a pipe among them) or has the device
// attribute; what the C runtime sees as a device or a pipe (Wine's view of
// a Unix device or FIFO) is one too.
const char* IrregularKind(const char* path)
{
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (length > 0 && length < sizeof full && std::strncmp(full, "\\\\.\\", 4) == 0)
        return "a device";
    WIN32_FILE_ATTRIBUTE_DATA file;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &file)) return nullptr;
    if (file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "a directory";
    if (file.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return "a device";
    struct _stati64 status;
    return _stati64(path, &status) == 0 ? KindOf(status.st_mode) : nullptr;
}

const char* IrregularDescriptorKind(int fd)
{
    struct _stati64 status;
    return _fstati64(fd, &status) == 0 ? KindOf(status.st_mode) : nullptr;
}

// A full path, so that no search happens; the library's own dependencies are
// looked for beside it.
void* OpenLibraryFile(const char* path, char* error, std::size_t errorSize)
{
    char irregular[64];
    if (NotARegularFile(path, irregular, sizeof irregular)) {
        std::snprintf(error, errorSize, "load: %s", irregular);
        return nullptr;
    }
    HMODULE library = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) ReportLoaderError("load", error, errorSize);
    return reinterpret_cast<void*>(library);
}

// System32 only: never the current directory or PATH, where the default
// search order would pick up a planted copy.
void* OpenFromSystemSearch(const char* file, char* error, std::size_t errorSize)
{
    HMODULE library = LoadLibraryExA(file, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library) ReportLoaderError("load", error, errorSize);
    return reinterpret_cast<void*>(library);
}

void* LoadLibraryAtPath(const char* path, char* error, std::size_t errorSize)
{
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full) {
        if (length != 0) SetLastError(ERROR_FILENAME_EXCED_RANGE);
        ReportLoaderError("load", error, errorSize);
        return nullptr;
    }
    return OpenLibraryFile(full, error, errorSize);
}

TProviderEntry* FindProviderEntry(void* library, char* error, std::size_t errorSize)
{
    FARPROC entry = GetProcAddress(static_cast<HMODULE>(library), ProviderEntryName);
    if (!entry) ReportLoaderError("entry", error, errorSize);
    // FARPROC is a function pointer of another type: through void*, as the
    // platform intends.
    return reinterpret_cast<TProviderEntry*>(reinterpret_cast<void*>(entry));
}

}  // namespace nvx
