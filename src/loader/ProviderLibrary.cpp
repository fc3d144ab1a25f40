// The loader's policy, the same on every platform: where a provider is
// looked for, and which files are refused.
#include <cstdio>
#include <cstring>

#include "LoaderPlatform.h"
#include "ProviderLibrary.h"

namespace nvx {

namespace {

// The longest path the search builds; longer ones are not looked in.
constexpr std::size_t PathChars = 4096 + 64;

// Where the installed layout puts providers, from the program's directory.
constexpr char InstalledDirectory[] = {'.',           '.', PathSeparator, 'l', 'i',           'b',
                                       PathSeparator, 'n', 'v',           'x', PathSeparator, '\0'};

}  // namespace

bool JoinPath(const char* directory, const char* file, char* path, std::size_t pathSize)
{
    const char separator[] = {PathSeparator, '\0'};
    std::size_t length = std::strlen(directory);
    bool separated =
        length > 0 && (directory[length - 1] == PathSeparator || directory[length - 1] == '/');
    int written =
        std::snprintf(path, pathSize, "%s%s%s", directory, separated ? "" : separator, file);
    return written > 0 && static_cast<std::size_t>(written) < pathSize;
}

bool NotARegularFile(const char* path, char* text, std::size_t textSize)
{
    const char* kind = IrregularKind(path);
    if (!kind) return false;
    std::snprintf(text, textSize, "%s, not a regular file", kind);
    return true;
}

bool NotARegularDescriptor(int fd, char* text, std::size_t textSize)
{
    const char* kind = IrregularDescriptorKind(fd);
    if (!kind) return false;
    std::snprintf(text, textSize, "%s, not a regular file", kind);
    return true;
}

void* LoadProviderLibrary(const char* file, char* error, std::size_t errorSize)
{
    char directory[PathChars];
    char installed[PathChars];
    char path[PathChars];
    if (ExecutableDirectory(directory, sizeof directory)) {
        if (JoinPath(directory, file, path, sizeof path) && PathExists(path))
            return OpenLibraryFile(path, error, errorSize);
        if (JoinPath(directory, InstalledDirectory, installed, sizeof installed) &&
            JoinPath(installed, file, path, sizeof path) && PathExists(path))
            return OpenLibraryFile(path, error, errorSize);
    }
    return OpenFromSystemSearch(file, error, errorSize);
}

}  // namespace nvx
