#include "CaseProcess.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace nvx {

namespace {

// One case's process starts at a time: on POSIX it is a copy of the
// checker, which must not be made while another thread holds a stream's
// lock, and only the process started next may inherit the case's memory.
// A start is short: the others wait for it by spinning.
std::atomic_flag starting = ATOMIC_FLAG_INIT;

// A report line is one write of at most 4096 bytes.
constexpr std::size_t LongestReport = 4096;

}  // namespace

CaseProcess::CaseProcess(const SharedMemory& memory, int argc, char** argv)
{
    while (starting.test_and_set(std::memory_order_acquire)) {
    }
    // Buffered report lines would otherwise be written again by the copy.
    std::fflush(stdout);
    std::fflush(stderr);
    Status status;
    child_ = LaunchChild(CaseProgram(memory, argc, argv), status);
    CaseProgramStarted(memory);
    starting.clear(std::memory_order_release);
    if (!child_) {
        std::fprintf(stderr, "nvx-provider-check: cannot start a case's process: %s\n",
                     status.reason().c_str());
        std::exit(3);
    }
    tag_ = std::to_string(ChildProcessId(*child_)) + "\t";
}

CaseProcess::~CaseProcess()
{
    End(Clock::now());
}

void CaseProcess::End(Clock::time_point endBy)
{
    if (!child_) return;
    ChildEnding ending = EndChild(child_, endBy);
    child_ = nullptr;
    if (!ended_) ending_ = ending;
}

void CaseProcess::Send(const std::string& request, Clock::time_point deadline)
{
    if (!child_) return;
    std::string line = request + "\n";
    Status status;
    // A process that stopped reading is seen when it ends or as a deadline
    // passed: nothing more to say here.
    WriteToChild(*child_, line.data(), line.size(), deadline, status);
}

// Takes in what the channel holds, waiting for some until `wake`. False
// once it has had more than it takes.
bool CaseProcess::TakeLines(Clock::time_point wake)
{
    char chunk[65536];
    for (;;) {
        std::size_t got = 0;
        Status status;
        switch (ReadFromChild(*child_, chunk, sizeof chunk, got, wake, status)) {
            case IoResult::Done:
                break;
            case IoResult::TimedOut:
                return true;
            case IoResult::Closed:
            case IoResult::Failed:
                open_ = false;
                return true;
        }
        taken_ += got;
        if (taken_ > ReportChannelLimit) return false;
        for (const char* at = chunk; at < chunk + got; ++at) {
            if (*at != '\n') {
                // Past the longest report, a line is no report: keep just
                // enough to know it is too long.
                if (pending_.size() <= LongestReport) pending_ += *at;
                continue;
            }
            if (pending_.size() <= LongestReport && pending_.compare(0, tag_.size(), tag_) == 0)
                reports_ += pending_.substr(tag_.size()) + "\n";
            pending_.clear();
        }
        // Then only what is there already.
        wake = Clock::now() - std::chrono::seconds(1);
    }
}

bool CaseProcess::PopReport(std::string& kind, std::string& text)
{
    std::size_t newline = reports_.find('\n');
    if (newline == std::string::npos) return false;
    std::string line = reports_.substr(0, newline);
    reports_.erase(0, newline + 1);
    std::size_t tab = line.find('\t');
    kind = line.substr(0, tab);
    text = tab == std::string::npos ? "" : line.substr(tab + 1);
    return true;
}

CaseProcess::Event CaseProcess::Next(Clock::time_point deadline, std::string& kind,
                                     std::string& text)
{
    for (;;) {
        if (PopReport(kind, text)) return Event::Report;
        if (ended_ || !child_) return Event::Ended;
        if (StopRequest()) return Event::Stopped;
        // Awake now and then to see a request to stop, and the end of a
        // process whose channel something it started still holds.
        auto wake = std::min(deadline, Clock::now() + std::chrono::milliseconds(20));
        if (open_) {
            std::size_t before = reports_.size();
            if (!TakeLines(wake)) return Event::Flooded;
            if (reports_.size() != before) continue;
        }
        if (WaitForChild(*child_, false, open_ ? Clock::now() : wake) == ChildEvent::Ended) {
            // What the process wrote before it ended is all in the channel
            // by now; whoever else still holds the channel, the case's
            // process is over.
            if (open_ && !TakeLines(Clock::now())) return Event::Flooded;
            ended_ = true;
            ending_ = EndChild(child_, Clock::now());
            child_ = nullptr;
            continue;
        }
        if (Clock::now() >= deadline) return Event::TimedOut;
    }
}

}  // namespace nvx
