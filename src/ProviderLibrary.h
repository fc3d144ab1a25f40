// Run-time loading of the quote provider library; one implementation per
// platform (ProviderLibrary_posix.cpp, ProviderLibrary_windows.cpp).
//
// Both calls return null on failure and write a NUL-terminated reason of at
// most `errorSize` bytes into `error`: the stage ("load" or "entry") and the
// platform loader's own text. Neither ever unloads anything: a resolved entry
// stays callable until the process ends.
#ifndef NVX_PROVIDER_LIBRARY_H
#define NVX_PROVIDER_LIBRARY_H

#include <cstddef>

// Looks for `file` in the running executable's directory first, then
// through the system loader's own search. The current working directory is
// never searched, so a library planted there is not loaded.
void* LoadProviderLibrary(const char* file, char* error, std::size_t errorSize);

// Loads the library at exactly `path`, with no search: a name without a
// directory means the file in the current directory. For tools that are
// told which file to open.
void* LoadLibraryAtPath(const char* path, char* error, std::size_t errorSize);

// Resolves the exported `name`. Where the platform has no stdcall name
// decoration, a decorated name such as "_NVXMain@12" that is not found is
// tried again undecorated ("NVXMain"). When `foundName` is given, it
// receives the name that resolved.
void* FindProviderEntry(void* library, const char* name, char* error, std::size_t errorSize,
                        char* foundName = nullptr, std::size_t foundNameSize = 0);

#endif
