// Processes that run provider code, one implementation per platform
// (ProcessPlatform_posix.cpp, ProcessPlatform_windows.cpp). Each runs in a
// sandbox that nothing it starts escapes and that nothing outlives: it ends
// when its owner ends it or when this process ends, however this process
// ends (docs/sandbox.md). Its standard input and output are pipes to this
// process, its standard error is ours, and it holds nothing else of ours.
#ifndef NVX_TOOLS_PROCESS_PLATFORM_H
#define NVX_TOOLS_PROCESS_PLATFORM_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "Status.h"

namespace nvx {

struct ProcessChild;
using ProcessDeadline = std::chrono::steady_clock::time_point;

enum class IoResult { Done, Closed, TimedOut, Failed };

// What a sandboxed process runs.
struct ChildProgram {
    // POSIX: run by /bin/sh -c; Windows: the command line.
    std::string command;
    // Where processes are copies of their parent (POSIX): when set, the
    // process runs this instead of the command and ends with the status it
    // returns. Windows ignores it and starts the command.
    int (*body)(void* context) = nullptr;
    void* context = nullptr;
    // "NAME=value" entries set for the process on top of our environment.
    std::vector<std::string> environment;
};

// A failure below is a Status whose stage is "start", "write" or "read",
// whose subject is the command when there is one, and whose reason names
// the call that failed and the system's words ("fork: Resource temporarily
// unavailable"). Success leaves `status` as it was and builds no text.

// Starts `program` in a sandbox of its own; null with `status` on failure.
// Any thread may start one and then end: the sandbox stays until EndChild.
ProcessChild* LaunchChild(const ChildProgram& program, Status& status);

// The process's id as the process itself sees it (getpid() in its own
// namespace, GetCurrentProcessId()).
unsigned long ChildProcessId(const ProcessChild& child);

// Writes all of `data` by `deadline`. Closed: the process no longer reads
// its input (never a SIGPIPE: on POSIX the calling thread keeps it blocked
// from its first write on).
IoResult WriteToChild(ProcessChild& child, const char* data, std::size_t size,
                      ProcessDeadline deadline, Status& status);

// Reads what output there is into `data`, waiting for some until
// `deadline`; with a deadline passed, only what is already there.
// Closed: its output ended.
IoResult ReadFromChild(ProcessChild& child, char* data, std::size_t size, std::size_t& got,
                       ProcessDeadline deadline, Status& status);

// The same, for a caller that gives a process up when it misses its
// deadline: the deadline, if it passes first, ends the process and
// everything it started (TimedOut), and the process is then good only for
// EndChild. Past a process's first few reads a wait costs only the read
// (POSIX): for the calls of a protocol.
IoResult ReadFromChildOrEnd(ProcessChild& child, char* data, std::size_t size, std::size_t& got,
                            ProcessDeadline deadline, Status& status);

enum class ChildEvent {
    Output,  // there is output to read, or its output ended
    Ended,   // the process itself ended; what it started may still run
    TimedOut,
};

// Waits until `deadline` for the process to end or, when `watchOutput`,
// for its output.
ChildEvent WaitForChild(ProcessChild& child, bool watchOutput, ProcessDeadline deadline);

// How a process ended, in the words every tool uses: "exit status 3",
// "SIGSEGV", "0xC0000005 (access violation)".
struct ChildEnding {
    bool onItsOwn = false;  // false: it was still running, and was ended
    bool crashed = false;   // it died of a signal or an exception
    int exitStatus = 0;     // when it exited
    std::string how;        // when on its own
};

// `status` is a wait status on POSIX, an exit code on Windows.
ChildEnding DescribeEnding(unsigned long status);

// The same words into `text`, for a fault handler: no allocation.
void DescribeEnding(unsigned long status, char* text, std::size_t size);

// Closes the process's input and waits until `endBy` for it to end on its
// own; then ends it and everything it started, waits until all of it is
// gone, and frees `child`.
ChildEnding EndChild(ProcessChild* child, ProcessDeadline endBy);

// What tells the library or program that holds `address` from every other
// file, however it was reached (links, copies under other names are other
// files): the file's device and inode on POSIX, its full path on Windows.
// Empty when it cannot be told.
std::string ModuleIdentity(const void* address);

}  // namespace nvx

#endif
