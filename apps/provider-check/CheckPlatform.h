// What the provider checker needs from the platform, one implementation per
// platform (CheckPlatform_posix.cpp, CheckPlatform_windows.cpp): memory with
// no-access pages around it, each case in a process of its own with a
// deadline and a report channel, a fault reporter inside that process, and
// an end to everything the case started.
#ifndef NVX_CHECK_PLATFORM_H
#define NVX_CHECK_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ProcessPlatform.h"
#include "ProviderContract.h"

namespace nvx {

std::size_t PageSize();

// `dataPages` accessible pages between two runs of `guardPages` no-access
// pages. Never freed: a case's process exits soon after.
struct GuardedPages {
    char* lowGuard;  // the first no-access page
    char* data;
    char* highGuard;  // data + dataPages * PageSize()
    std::size_t guardSize;
};
GuardedPages AllocateGuarded(std::size_t dataPages, std::size_t guardPages);

// Makes every page holding [data, data + size) read-only.
void ProtectReadOnly(char* data, std::size_t size);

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

// --- In a case's process ----------------------------------------------------

// Sends one report line, "KIND\ttext", to the checker through this process's
// own channel, marked with this process's id. One write, so that nothing
// else written into the channel at the same time splits it. Safe in a fault
// handler.
void WriteReport(const char* text, std::size_t length);

// Makes what the provider prints on standard output reach standard error
// unbuffered, so that the report on standard output stays one line per case
// and nothing is lost when the process ends; and makes a fault report
// itself (through DescribeFault), even a stack overflow, before the process
// dies of it.
void PrepareChild();

// Ends this case's process, the report written.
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

// Provided by the checker: prepares this process (PrepareChild), runs case
// `caseIndex`, child run `run`, and reports it; the caller ends the process
// with EndChild afterwards.
void RunCaseHere(int caseIndex, int run);

// --- In the checker -----------------------------------------------------------

// What a case's process sent on its report channel. Only a whole line that
// starts with the id of the process the checker started counts, so that text
// anything else wrote into the channel (a provider writing into every
// descriptor it finds, a copy of the process made by fork) is no report.
// At most ReportChannelLimit bytes are taken in all.
class ReportReader {
public:
    static constexpr std::size_t ReportChannelLimit = 1 << 20;

    explicit ReportReader(unsigned long processId);
    // False once more than ReportChannelLimit bytes have come.
    bool Take(const char* data, std::size_t size);
    bool Reported() const { return reported_; }
    // The first report: its kind (PASS, WARN, FAIL, FAULT, UNBOUND) and text.
    const std::string& Kind() const { return kind_; }
    const std::string& Text() const { return text_; }

private:
    void EndLine();

    std::string tag_;
    std::string line_;
    bool lineTooLong_ = false;
    std::size_t taken_ = 0;
    bool reported_ = false;
    std::string kind_;
    std::string text_;
};

struct ChildOutcome {
    enum How {
        Exited,
        Crashed,
        TimedOut,
        Flooded,  // more than ReportChannelLimit bytes on the report channel
    } how = Exited;
    int exitStatus = 0;     // when Exited
    std::string crashName;  // when Crashed: SIGSEGV, 0xC0000005 (access violation), ...
    bool reported = false;  // the started process itself reported
    std::string kind;
    std::string text;
};

// Runs case `caseIndex`, child run `run`, in a sandboxed process of its own
// (CaseProcess.cpp) and waits until that process ends or `timeoutSeconds`
// pass, then ends every process it started, wherever they went. `argc` and
// `argv` are the checker's own, for platforms that start the checker again.
ChildOutcome RunInChild(int caseIndex, int run, int timeoutSeconds, int argc, char** argv);

// What the case's process runs: a copy of the checker that runs the case
// (POSIX), or the checker started again with the case (Windows). Its
// standard output is its report channel.
nvx::ChildProgram CaseProgram(int caseIndex, int run, int argc, char** argv);

// True when this process was started by RunInChild to run one case; it then
// takes the hidden arguments off `argc` and `argv` and sets `caseIndex` and
// `run`.
bool IsCaseChild(int& argc, char**& argv, int& caseIndex, int& run);

}  // namespace nvx

#endif
