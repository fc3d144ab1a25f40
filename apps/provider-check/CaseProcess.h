// A library case's process, seen from the checker: started in a sandbox of
// the platform layer on the case's shared memory, sent requests on its
// standard input, heard on its report channel, and ended with everything it
// started. Only a whole line marked with the id of the process the checker
// started is a report; anything else written into the channel (by the
// provider, by a copy of the process it made) counts for nothing.
#ifndef NVX_CHECK_CASE_PROCESS_H
#define NVX_CHECK_CASE_PROCESS_H

#include <chrono>
#include <cstddef>
#include <string>

#include "CheckPlatform.h"

namespace nvx {

class CaseProcess {
public:
    // More than this on the report channel and the case fails: a provider
    // writing into a descriptor it was never given.
    static constexpr std::size_t ReportChannelLimit = 1 << 20;

    using Clock = std::chrono::steady_clock;

    // Starts the case's process on `memory`; a checker that cannot start one
    // exits with status 3. Any thread may start one.
    CaseProcess(const SharedMemory& memory, int argc, char** argv);
    ~CaseProcess();
    CaseProcess(const CaseProcess&) = delete;
    CaseProcess& operator=(const CaseProcess&) = delete;

    // One request line; a process that no longer reads them is seen as it
    // ends.
    void Send(const std::string& request, Clock::time_point deadline);

    enum class Event {
        Report,    // `kind` and `text` hold the next report
        Ended,     // the process itself ended: Ending() says how
        TimedOut,  // nothing by the deadline
        Flooded,   // more than ReportChannelLimit bytes on the channel
        Stopped,   // the checker was asked to stop (StopRequest)
    };
    Event Next(Clock::time_point deadline, std::string& kind, std::string& text);

    const ChildEnding& Ending() const { return ending_; }

private:
    bool TakeLines(Clock::time_point wake);
    bool PopReport(std::string& kind, std::string& text);
    void End(Clock::time_point endBy);

    ProcessChild* child_;
    std::string tag_;
    std::string pending_;  // what came after the last whole line
    std::string reports_;  // whole report lines not yet taken, "KIND\ttext\n"
    std::size_t taken_ = 0;
    bool open_ = true;
    bool ended_ = false;
    ChildEnding ending_;
};

}  // namespace nvx

#endif
