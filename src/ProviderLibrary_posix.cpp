#include "ProviderLibrary.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// dlerror() begins with the object it concerns, often a long absolute path.
// The caller names the file already, so that prefix is dropped to keep the
// reason short enough for a one-line status message.
void ReportLoaderError(const char* stage, char* error, std::size_t errorSize)
{
    const char* reason = dlerror();
    if (!reason) reason = "unknown loader error";
    const char* separator = std::strstr(reason, ": ");
    if (separator && std::memchr(reason, ' ', separator - reason) == nullptr)
        reason = separator + 2;
    std::snprintf(error, errorSize, "%s: %s", stage, reason);
}

// Fills `path` with the running executable's directory and `file`.
bool BesideExecutable(const char* file, char* path, std::size_t pathSize)
{
    ssize_t length = readlink("/proc/self/exe", path, pathSize - 1);
    if (length <= 0) return false;
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    if (!slash) return false;
    std::size_t directory = slash + 1 - path;
    if (directory + std::strlen(file) >= pathSize) return false;
    std::strcpy(path + directory, file);
    return true;
}

// "_NVXMain@12" -> "NVXMain": strips the leading underscore and an "@<bytes>"
// suffix. False when `name` carries no such decoration.
bool Undecorated(const char* name, char* plain, std::size_t plainSize)
{
    if (name[0] != '_') return false;
    const char* at = std::strrchr(name, '@');
    if (!at || at[1] == '\0') return false;
    for (const char* digit = at + 1; *digit; ++digit)
        if (!std::isdigit(static_cast<unsigned char>(*digit))) return false;
    std::size_t length = at - (name + 1);
    if (length == 0 || length >= plainSize) return false;
    std::memcpy(plain, name + 1, length);
    plain[length] = '\0';
    return true;
}

}  // namespace

void* LoadProviderLibrary(const char* file, char* error, std::size_t errorSize)
{
    char path[PATH_MAX];
    struct stat info;
    // A file beside the executable is the one meant, even when it fails to
    // load: its reason is reported rather than a copy elsewhere loaded.
    const char* target =
        BesideExecutable(file, path, sizeof path) && stat(path, &info) == 0 ? path : file;
    // A bare name (no '/') makes dlopen use the system search, which does
    // not include the current directory.
    void* library = dlopen(target, RTLD_NOW | RTLD_LOCAL);
    if (!library) ReportLoaderError("load", error, errorSize);
    return library;
}

void* LoadLibraryAtPath(const char* path, char* error, std::size_t errorSize)
{
    // dlopen searches for a name without a slash; "./" makes it a path.
    char relative[PATH_MAX];
    if (!std::strchr(path, '/')) {
        std::snprintf(relative, sizeof relative, "./%s", path);
        path = relative;
    }
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) ReportLoaderError("load", error, errorSize);
    return library;
}

void* FindProviderEntry(void* library, const char* name, char* error, std::size_t errorSize,
                        char* foundName, std::size_t foundNameSize)
{
    dlerror();
    void* entry = dlsym(library, name);
    const char* found = name;
    char plain[64];
    if (!entry && Undecorated(name, plain, sizeof plain)) {
        dlerror();
        entry = dlsym(library, plain);
        found = plain;
    }
    if (!entry) {
        ReportLoaderError("entry", error, errorSize);
    } else if (foundName) {
        std::snprintf(foundName, foundNameSize, "%s", found);
    }
    return entry;
}
