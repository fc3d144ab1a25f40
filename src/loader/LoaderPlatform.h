// What the loader needs from the platform, one implementation per platform
// (ProviderLibrary_linux.cpp, ProviderLibrary_windows.cpp); the search
// order and the file rule built on it are written once, in
// ProviderLibrary.cpp. Fixed buffers only: the client allocates nothing.
#ifndef NVX_LOADER_PLATFORM_H
#define NVX_LOADER_PLATFORM_H

#include <cstddef>

namespace nvx {

#if defined(_WIN32)
constexpr char PathSeparator = '\\';
#else
constexpr char PathSeparator = '/';
#endif

// The directory of the running executable, with its final separator.
bool ExecutableDirectory(char* path, std::size_t pathSize);

// True when something exists at `path`, whatever it is.
bool PathExists(const char* path);

// How `path`, or the open descriptor `fd`, is not a regular file ("a FIFO",
// "a directory"), asked without opening it; null when it is one or cannot
// be examined.
const char* IrregularKind(const char* path);
const char* IrregularDescriptorKind(int fd);

// Opens the library at `path`, which the platform's loader takes as it is
// (no search), refusing anything but a regular file even when the file
// changes under it. Null with "load: ..." in `error` on failure.
void* OpenLibraryFile(const char* path, char* error, std::size_t errorSize);

// The system loader's own search for a bare name, with nothing relative in
// it; null with "load: ..." in `error` when nothing is found or it fails.
void* OpenFromSystemSearch(const char* file, char* error, std::size_t errorSize);

// `directory` and `file` joined with one separator into `path`; false
// when it does not fit.
bool JoinPath(const char* directory, const char* file, char* path, std::size_t pathSize);

}  // namespace nvx

#endif
