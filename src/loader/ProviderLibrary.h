// Run-time loading of the quote provider library; one implementation per
// platform (ProviderLibrary_linux.cpp, ProviderLibrary_windows.cpp).
//
// Every call returns null on failure and writes a NUL-terminated reason of
// at most `errorSize` bytes into `error`: the stage ("load" or "entry") and
// the platform loader's own text, whole. Nothing is ever unloaded: a
// resolved entry stays callable until the process ends.
#ifndef NVX_PROVIDER_LIBRARY_H
#define NVX_PROVIDER_LIBRARY_H

#include <cstddef>

#include "ProviderContract.h"

namespace nvx {

// Looks for `file` in the running executable's directory, then in
// <that directory>/../lib/nvx/ (the installed layout), then through the
// system loader's own search. The working directory and relative
// directories are never searched, whatever the environment says, so a
// library planted there is not loaded. The first file found is the one
// meant: when it fails to load, its reason is reported.
void* LoadProviderLibrary(const char* file, char* error, std::size_t errorSize);

// Loads the library at exactly `path`, with no search: a name without a
// directory means the file in the current directory. For tools that are
// told which file to open. Both loaders refuse what is not a regular file
// (NotARegularFile): "load: a FIFO, not a regular file".
void* LoadLibraryAtPath(const char* path, char* error, std::size_t errorSize);

// Resolves the entry under its platform's name, ProviderEntryName.
TProviderEntry* FindProviderEntry(void* library, char* error, std::size_t errorSize);

// The one rule for every file a program opens as a provider or a recording:
// only a regular file. A FIFO would block its open until a writer came, a
// device would be read as a library or a recording, a directory or a
// socket is none. True when `path` is something else, with `text` saying
// what: "a FIFO, not a regular file" (callers put the file's name before
// it). False when it is a regular file or cannot be examined: the open
// that follows then says why. Asked without opening the file.
bool NotARegularFile(const char* path, char* text, std::size_t textSize);
// The same for a file already opened (a C runtime descriptor, opened
// without blocking): asked again there, it closes the gap in which the
// file could have been replaced since it was asked about by its path.
bool NotARegularDescriptor(int fd, char* text, std::size_t textSize);

}  // namespace nvx

#endif
