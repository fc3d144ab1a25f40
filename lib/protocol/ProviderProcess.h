// A provider in a process of its own, spoken to by the process-provider
// protocol (ProcessProtocol.h), in the version it greets with: started from
// a command line, greeted, then called one request at a time, each within a
// deadline. No value is taken from a line that is not the answer to the
// request outstanding. Whatever goes wrong ends the process and everything
// it started, and is reported as one of the faults below with a sentence
// for a person; the next Start() begins afresh.
//
// The process runs in a sandbox (ProcessPlatform.h): through /bin/sh -c on
// POSIX, as a command line on Windows; nothing it starts outlives the
// sandbox, and the sandbox does not outlive this process. Its standard
// error is this process's own. No descriptor or handle of ours is
// inherited by any other child of this process.
#ifndef NVX_TOOLS_PROVIDER_PROCESS_H
#define NVX_TOOLS_PROVIDER_PROCESS_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ProcessProtocol.h"

namespace nvx {

enum class ProcessFault {
    None,
    CannotStart,    // the command could not be run at all
    Crashed,        // it died of a signal or an exception
    Ended,          // it exited, or closed its output or its input
    Refused,        // it greeted with a refusal; the text is its reason, whole and escaped
    WrongGreeting,  // its first line is not the greeting
    TimedOut,       // no whole line within the allowance
    Malformed,      // a reply line that does not parse
    Stray,          // a line that answers no request outstanding: another request's
                    // id, a line written between calls, more than one line
    LineTooLong,    // a line longer than MaxLineBytes
};

struct ProcessError {
    ProcessFault fault = ProcessFault::None;
    std::string text;  // "provider process ended (SIGSEGV) during code 2 IBM"
    // What the process did, for a caller that names the call in its own
    // words: "ended (SIGSEGV)"; the line it answered with when that is
    // no reply.
    std::string seen;
};

struct ProcessChild;  // one per platform
struct ProcessChildEnd {
    void operator()(ProcessChild* child) const;
};

class ProviderProcess {
public:
    using Allowance = std::chrono::milliseconds;

    // How long a process whose input was closed, or whose output ended, may
    // take to end on its own before it is killed.
    static constexpr Allowance EndGrace{2000};

    ProviderProcess() = default;
    ~ProviderProcess() { Stop(EndGrace); }
    ProviderProcess(const ProviderProcess&) = delete;
    ProviderProcess& operator=(const ProviderProcess&) = delete;

    // Ends any process this object holds, starts `command` with
    // `environment` ("NAME=value") added to ours, and reads its greeting
    // within `allowance`.
    bool Start(const std::string& command, Allowance allowance, ProcessError& error,
               const std::vector<std::string>& environment = {});

    // The version the running process greeted with.
    int Version() const { return version_; }

    // Before each request, makes sure that nothing came since the last
    // reply, which costs a system call: always done for version 1, whose
    // replies carry no id; with version 2 a line written between calls is
    // found by its id when it is read in a reply's place, unless it forges
    // the next one.
    void CheckQuietBeforeEachRequest(bool check) { checkQuiet_ = check; }

    // One call: the request, then its reply line within `allowance`.
    // `reply` is the whole reply text, however long, valid until this
    // object is used again; keeping to the contract's limits is the
    // caller's business.
    bool Call(std::int32_t code, std::string_view input, Allowance allowance, std::int32_t& result,
              std::string_view& reply, ProcessError& error);
    // The same, for a caller that keeps the reply.
    bool Call(std::int32_t code, std::string_view input, Allowance allowance, std::int32_t& result,
              std::string& reply, ProcessError& error);

    bool Running() const { return child_ != nullptr; }

    // Closes the process's input, gives it `grace` to end on its own, then
    // ends it and everything it started.
    void Stop(Allowance grace);

private:
    using Deadline = std::chrono::steady_clock::time_point;

    bool ReadLine(Deadline deadline, Allowance allowance, std::string_view& line,
                  ProcessError& error);
    bool Fail(ProcessError& error, ProcessFault fault, std::string seen, std::string text,
              Deadline endBy);
    bool Lost(ProcessError& error, Deadline deadline, const char* closed);
    bool Quiet(Deadline deadline, ProcessError& error);
    bool ParseReply(std::string_view line, std::string_view awaited, std::int32_t& result,
                    std::string_view& reply, ProcessError& error);
    std::string Request() const;
    std::string_view NextId() const { return std::string_view(nextId_, nextIdLength_); }
    void StepId();

    std::unique_ptr<ProcessChild, ProcessChildEnd> child_;
    LineReader lines_{MaxLineBytes};
    // The request line: put together in place when it needs no escape, as
    // nearly every one, else in request_.
    char plainRequest_[PlainLineRoom];
    std::string request_;
    std::string unescaped_;  // a reply's text when it held escapes
    int version_ = NewestProtocol;
    // The next request's id, as it is written.
    char nextId_[MaxIdDigits] = {'1'};
    std::size_t nextIdLength_ = 1;
    bool checkQuiet_ = false;
    // The call in progress, for what a failure says.
    bool calling_ = false;
    std::int32_t callCode_ = 0;
    std::string_view callInput_;
};

}  // namespace nvx

#endif
