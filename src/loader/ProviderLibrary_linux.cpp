// The loading layer on Linux: /proc/self/exe names the executable, and the
// dynamic loader describes its own search path.
#if !defined(__linux__)
#error \
    "ProviderLibrary_linux.cpp finds the executable through /proc/self/exe, which only Linux has; add a loading layer for this platform"
#endif

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "LoaderPlatform.h"
#include "ProviderLibrary.h"

namespace nvx {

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

const char* KindOf(mode_t mode)
{
    if (S_ISREG(mode)) return nullptr;
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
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
        if (directory[0] == '/' && JoinPath(directory, file, path, pathSize) && PathExists(path))
            return true;
    }
    return false;
}

}  // namespace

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

bool PathExists(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0;
}

const char* IrregularKind(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0 ? KindOf(info.st_mode) : nullptr;
}

const char* IrregularDescriptorKind(int fd)
{
    struct stat info;
    return fstat(fd, &info) == 0 ? KindOf(info.st_mode) : nullptr;
}

void* OpenLibraryFile(const char* path, char* error, std::size_t errorSize)
{
    char irregular[64];
    if (NotARegularFile(path, irregular, sizeof irregular)) {
        std::snprintf(error, errorSize, "load: %s", irregular);
        return nullptr;
    }
    // Opened again without blocking and checked through the descriptor, so
    // that a FIFO put in its place since is refused too, not waited on. The
    // loader still opens it by its path: through the descriptor's name its
    // $ORIGIN would be /proc/self/fd, not the provider's directory.
    int fd;
    do fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        bool refused = NotARegularDescriptor(fd, irregular, sizeof irregular);
        close(fd);
        if (refused) {
            std::snprintf(error, errorSize, "load: %s", irregular);
            return nullptr;
        }
    }
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) ReportLoaderError("load", path, dlerror(), error, errorSize);
    return library;
}

void* OpenFromSystemSearch(const char* file, char* error, std::size_t errorSize)
{
    char path[PATH_MAX + 64];
    if (FoundOnSearchPath(file, path, sizeof path)) return OpenLibraryFile(path, error, errorSize);
    std::snprintf(error, errorSize,
                  "load: not found beside the program, in ../lib/nvx/ or on the library path");
    return nullptr;
}

void* LoadLibraryAtPath(const char* path, char* error, std::size_t errorSize)
{
    // dlopen searches for a name without a slash; "./" makes it a path.
    char relative[PATH_MAX];
    if (!std::strchr(path, '/')) {
        std::snprintf(relative, sizeof relative, "./%s", path);
        path = relative;
    }
    return OpenLibraryFile(path, error, errorSize);
}

TProviderEntry* FindProviderEntry(void* library, char* error, std::size_t errorSize)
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

}  // namespace nvx
