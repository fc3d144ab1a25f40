// What the provider checker needs from the platform, one implementation per
// platform (CheckPlatform_posix.cpp, CheckPlatform_windows.cpp): pages that
// fault right after a buffer, each case in a child process of its own with a
// deadline and a report channel, and a fault reporter inside that child.
#ifndef NVX_CHECK_PLATFORM_H
#define NVX_CHECK_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ProviderContract.h"

std::size_t PageSize();

// `size` writable bytes whose next byte is the first byte of a no-access
// page. Never freed: a case's child process exits soon after.
char* GuardedBuffer(std::size_t size);

// Makes every page holding [data, data + size) read-only.
void ProtectReadOnly(char* data, std::size_t size);

// Calls the provider's entry. `stackLeft` receives how many bytes of
// arguments the entry left on the stack when the caller expected it to
// remove them itself (32-bit Windows); elsewhere it is always 0.
std::int32_t CallEntry(TProviderEntry* entry, std::int32_t code, const char* input, char* output,
                       long* stackLeft);

// True where the entry's calling convention is checked.
bool ChecksCallingConvention();

// --- In a case's child process -------------------------------------------

// Sends one report line to the parent through the child's own channel.
void WriteReport(const char* text, std::size_t length);

// Sends the provider's standard output to standard error, so that the
// report on standard output stays one line per case, and makes a fault
// report itself (through DescribeFault) before the process dies of it.
void PrepareChild();

// Provided by the checker: what a fault at `address` means. `access` is 0
// for a read, 1 for a write, -1 when the platform cannot tell, and -2 when
// the fault was no memory access (an illegal instruction, an abort, ...).
// Called from a fault handler: it only formats into `text`.
void DescribeFault(std::uintptr_t address, int access, char* text, std::size_t size);

// Provided by the checker: prepares this child (PrepareChild), runs case
// `caseIndex`, run `run`, and reports it; the caller exits normally
// afterwards.
void RunCaseHere(int caseIndex, int run);

// --- In the checker -------------------------------------------------------

struct ChildOutcome {
    enum How { Exited, Crashed, TimedOut } how = Exited;
    int exitStatus = 0;     // when Exited
    std::string crashName;  // when Crashed: SIGSEGV, EXCEPTION_ACCESS_VIOLATION, ...
    std::string report;     // what the child reported, empty when nothing
};

// Runs case `caseIndex`, run `run`, in a child process of its own and waits
// at most `timeoutSeconds`, then kills it and every process it started.
// `argc` and `argv` are the checker's own, for platforms that start the
// checker again.
ChildOutcome RunInChild(int caseIndex, int run, int timeoutSeconds, int argc, char** argv);

// True when this process was started by RunInChild to run one case; it then
// takes the hidden arguments off `argc` and `argv` and sets `caseIndex` and
// `run`.
bool IsCaseChild(int& argc, char**& argv, int& caseIndex, int& run);

#endif
