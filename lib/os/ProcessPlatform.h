// What ProviderProcess needs from the platform, one implementation per
// platform (ProcessPlatform_posix.cpp, ProcessPlatform_windows.cpp).
#ifndef NVX_TOOLS_PROCESS_PLATFORM_H
#define NVX_TOOLS_PROCESS_PLATFORM_H

#include <chrono>
#include <cstddef>
#include <string>

namespace nvx {

struct ProcessChild;
using ProcessDeadline = std::chrono::steady_clock::time_point;

enum class IoResult { Done, Closed, TimedOut, Failed };

// Starts `command` with its standard input and output on pipes to this
// process, in a group or job of its own; null with `why` on failure.
ProcessChild* LaunchChild(const std::string& command, std::string& why);

// Writes all of `data` by `deadline`. Closed: the process no longer reads
// its input (never a SIGPIPE: on POSIX the calling thread keeps it blocked
// from its first write on).
IoResult WriteToChild(ProcessChild& child, const char* data, std::size_t size,
                      ProcessDeadline deadline, std::string& why);

// Reads what output there is into `data`, waiting for some until
// `deadline`; with a deadline passed, only what is already there.
// Closed: its output ended.
IoResult ReadFromChild(ProcessChild& child, char* data, std::size_t size, std::size_t& got,
                       ProcessDeadline deadline, std::string& why);

struct ChildEnding {
    bool onItsOwn = false;  // false: it was still running, and was ended
    bool crashed = false;   // it died of a signal or an exception
    std::string how;        // when on its own: "exit status 3", "signal 11", ...
};

// Closes the process's input and waits until `endBy` for it to end on its
// own; then ends it and everything it started, waits for it (no zombie is
// left), and frees `child`.
ChildEnding EndChild(ProcessChild* child, ProcessDeadline endBy);

}  // namespace nvx

#endif
