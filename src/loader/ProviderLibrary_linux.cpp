// The loading layer on Linux: /proc/self/exe names the executable, and the
// dynamic loader describes its own search path.
#if !defined(__linux__)
#error \
    "ProviderLibrary_linux.cpp finds the executable through /proc/self/exe, which only Linux has; add a loading layer for this platform"
#endif

#include "ProviderLibrary.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// dlerror() starts with the object it concerns. When that is the file the
// caller named anyway, the prefix is dropped to keep the reason short
// enough for a one-line status message; any other object (a missing
// dependency of the provider, say) is what failed, and stays.
void ReportLoaderError(const char* stage, const char* path, const char* reason, char* error,
                       std::size_t errorSize)
{
    if (!reason) reason = "unknown loader error";
    std::size_t length = std::strlen(path);
    if (std::strncmp(reason, path, length) == 0 && std::strncmp(reason + length, ": ", 2) == 0)
        reason += length + 2;
    std::snprintf(error, errorSize, "%s: %s", stage, reason);
}

// The directory of the running executable's real path, with its final '/'.
bool ExecutableDirectory(char* path, std::size_t pathSize)
{
    ssize_t length = readlink("/proc/self/exe", path, pathSize - 1);
    if (length <= 0) return false;
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    if (!slash) return false;
    slash[1] = '\0';
    return true;
}

bool Exists(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0;
}

// `directory`/`file` into `path`, when it exists.
bool FoundIn(const char* directory, const char* file, char* path, std::size_t pathSize)
{
    std::size_t length = std::strlen(directory);
    const char* separator = length > 0 && directory[length - 1] == '/' ? "" : "/";
    int written = std::snprintf(path, pathSize, "%s%s%s", directory, separator, file);
    return written > 0 && static_cast<std::size_t>(written) < pathSize && Exists(path);
}

// The loader's own search path for a bare name (LD_LIBRARY_PATH, the
// executable's run path, the system directories), with every directory that
// is not absolute left out: glibc reads an empty element of LD_LIBRARY_PATH
// (a trailing colon, say) as the working directory.
bool FoundOnSearchPath(const char* file, char* path, std::size_t pathSize)
{
    void* self = dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size;
    if (!self || dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0) return false;
    // Static: the client allocates nothing, and runs on one thread.
    alignas(Dl_serinfo) static char storage[32 * 1024];
    if (size.dls_size > sizeof storage) return false;
    Dl_serinfo* info = reinterpret_cast<Dl_serinfo*>(storage);
    *info = size;
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, info) != 0 || dlinfo(self, RTLD_DI_SERINFO, info) != 0)
        return false;
    // Read through the storage: the struct declares a one-element array.
    const Dl_serpath* paths =
        reinterpret_cast<const Dl_serpath*>(storage + offsetof(Dl_serinfo, dls_serpath));
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const char* directory = paths[i].dls_name;
        if (directory[0] == '/' && FoundIn(directory, file, path, pathSize)) return true;
    }
    return false;
}

void* Open(const char* path, char* error, std::size_t errorSize)
{
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) ReportLoaderError("load", path, dlerror(), error, errorSize);
    return library;
}

}  // namespace

void* nvx::LoadProviderLibrary(const char* file, char* error, std::size_t errorSize)
{
    char directory[PATH_MAX];
    char path[PATH_MAX + 64];
    bool beside = ExecutableDirectory(directory, sizeof directory);
    if (beside && FoundIn(directory, file, path, sizeof path)) return Open(path, error, errorSize);
    if (beside && std::strlen(directory) + sizeof "../lib/nvx/" < sizeof directory) {
        std::strcat(directory, "../lib/nvx/");
        if (FoundIn(directory, file, path, sizeof path)) return Open(path, error, errorSize);
    }
    if (FoundOnSearchPath(file, path, sizeof path)) return Open(path, error, errorSize);
    std::snprintf(error, errorSize,
                  "load: not found beside the program, in ../lib/nvx/ or on the library path");
    return nullptr;
}

void* nvx::LoadLibraryAtPath(const char* path, char* error, std::size_t errorSize)
{
    // dlopen searches for a name without a slash; "./" makes it a path.
    char relative[PATH_MAX];
    if (!std::strchr(path, '/')) {
        std::snprintf(relative, sizeof relative, "./%s", path);
        path = relative;
    }
    return Open(path, error, errorSize);
}

TProviderEntry* nvx::FindProviderEntry(void* library, char* error, std::size_t errorSize)
{
    dlerror();
    void* entry = dlsym(library, ProviderEntryName);
    if (!entry) {
        char reason[512];
        const char* text = dlerror();
        std::snprintf(reason, sizeof reason, "%s", text ? text : "no such symbol");
        link_map* loaded = nullptr;
        bool named = dlinfo(library, RTLD_DI_LINKMAP, &loaded) == 0 && loaded && loaded->l_name;
        ReportLoaderError("entry", named ? loaded->l_name : "", reason, error, errorSize);
    }
    return reinterpret_cast<TProviderEntry*>(entry);
}
