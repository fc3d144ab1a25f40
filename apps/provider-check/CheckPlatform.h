// What the provider checker needs from the platform, one implementation per
// platform (CheckPlatform_posix.cpp, CheckPlatform_windows.cpp): memory that
// the checker shares with a case's process, page protections in that
// process, its request and report channels and its fault reporter, and the
// checker's own answer to a request to stop.
#ifndef NVX_CHECK_PLATFORM_H
#define NVX_CHECK_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ProcessPlatform.h"
#include "ProviderContract.h"

namespace nvx {

std::size_t PageSize();

// Memory that the checker and one case's process both see: made by the
// checker, zero-filled, and readable and writable by both, so that the
// checker reads what the provider left in it without asking the process
// that holds the provider. The case's process sets its own protections on
// its view.
struct SharedMemory {
    char* base = nullptr;
    std::size_t size = 0;
    std::string name;          // how the case's process opens it, where it must (Windows)
    void* section = nullptr;  // what holds it, where that is not the view (Windows)
};

// Exits with status 3 when the memory cannot be made.
SharedMemory CreateSharedMemory(std::size_t size);
void ReleaseSharedMemory(SharedMemory& memory);

// Makes every page holding [data, data + size) readable and writable, as a
// client's own memory is, or no-access.
void ProtectReadWrite(char* data, std::size_t size);
void ProtectNoAccess(char* data, std::size_t size);

// True when every page of [pages, pages + size) is still no-access; asked
// without touching them, so a page that is no-access does not fault.
bool IsNoAccess(const char* pages, std::size_t size);

// Calls the provider's entry. `stackLeft` receives how many bytes of
// arguments the entry left on the stack when the caller expected it to
// remove them itself (32-bit Windows); elsewhere it is always 0.
std::int32_t CallEntry(TProviderEntry* entry, std::int32_t code, const char* input, char* output,
                       long* stackLeft);

// True where the entry's calling convention is checked.
bool ChecksCallingConvention();

void SleepMilliseconds(int milliseconds);

// True when `first` and `second` both exist and are the same file, by
// whatever names (links, "./", case on Windows): compared by the file's
// identity, not its name.
bool SameFile(const char* first, const char* second);

// --- In a case's process ----------------------------------------------------

// Sends one report line, "KIND\ttext", to the checker through this process's
// own channel, marked with this process's id. One write, so that nothing
// else written into the channel at the same time splits it. Safe in a fault
// handler.
void WriteReport(const char* text, std::size_t length);

// Moves the request and report channels off the standard descriptors: what
// the provider reads from standard input is nothing, and what it prints on
// standard output reaches standard error unbuffered; and makes a fault
// report itself (through DescribeFault), even a stack overflow, before the
// process dies of it.
void PrepareChild();

// Sleeps until the checker rings on this process's request channel; false
// when the checker's side is closed.
bool WaitForRing();

unsigned long CurrentProcessId();

// Ends this case's process as a program ends: with exit, so that the
// provider's destructors and atexit handlers run (the library is never
// unloaded, as the client never unloads it).
[[noreturn]] void EndChild();

enum class FaultKind {
    Read,
    Write,
    Access,  // a read or a write: the platform cannot tell
    StackOverflow,
    CxxException,  // a C++ exception of another runtime escaped the entry
    Other,         // no memory access: an illegal instruction, an abort, ...
};

// Provided by the checker: what a fault at `address` means. Called from a
// fault handler: it only formats into `text`.
void DescribeFault(FaultKind kind, std::uintptr_t address, char* text, std::size_t size);

// Provided by the checker (CaseCalls.cpp): prepares this process, loads the
// provider and makes the calls the checker asks for on `memory`, this
// process's view of the case's memory, until the checker says the case is
// over; then ends the process with EndChild.
[[noreturn]] void ServeCalls(char* memory, std::size_t size);

// --- In the checker -----------------------------------------------------------

// Makes a reader of the report that goes away an error to report, not a
// signal that ends the checker before it has said so; keeps the processes
// it checks from reaching into it (its descriptors, its memory) where the
// system allows that to be refused; and makes SIGINT,
// SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break or a closed console on Windows) a
// request to stop that the checker answers itself: the case running is
// ended with all it started, and what was seen is reported.
void PrepareChecker();

// The name of what asked the checker to stop ("SIGTERM"), null while
// nothing has.
const char* StopRequest();

// Calls `work(context)` on `threads` threads at once, and returns true when
// every call has; false as soon as the checker is asked to stop
// (StopRequest), the calls still running left to end with the process.
bool RunOnThreads(int threads, void (*work)(void*), void* context);

// How many threads the processors run at once, 1 when it is not known.
int ProcessorCount();

// What a case's process runs: a copy of the checker that serves the
// checker's calls on `memory` (POSIX), or the checker started again with
// the memory's name (Windows). Its standard input brings the checker's
// requests and its standard output is its report channel. Only the case's
// process started next inherits `memory` (POSIX); the caller starts it
// before any other process. `argc` and `argv` are the checker's own.
nvx::ChildProgram CaseProgram(const SharedMemory& memory, int argc, char** argv);

// Called once the case's process has started: no later process gets
// `memory`.
void CaseProgramStarted(const SharedMemory& memory);

// True when this process was started again to serve a case's calls
// (Windows); it then takes the hidden arguments off `argc` and `argv` and
// maps the case's memory.
bool IsCaseChild(int& argc, char**& argv, SharedMemory& memory);

}  // namespace nvx

#endif
