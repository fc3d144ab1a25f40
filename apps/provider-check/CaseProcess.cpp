// A case's process, supervised the way every provider process is: in a
// sandbox of the platform layer, with the report channel on its standard
// output.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "CheckPlatform.h"

namespace nvx {

namespace {

using Clock = std::chrono::steady_clock;

// Takes in what the channel holds now, without waiting for more. False
// when the reader has had more than it takes; `open` turns false at the
// channel's end.
bool Drain(ProcessChild& child, ReportReader& reader, bool& open)
{
    char chunk[65536];
    for (;;) {
        std::size_t got = 0;
        Status status;
        switch (ReadFromChild(child, chunk, sizeof chunk, got, Clock::now(), status)) {
            case IoResult::Done:
                if (!reader.Take(chunk, got)) return false;
                continue;
            case IoResult::TimedOut:
                return true;
            case IoResult::Closed:
            case IoResult::Failed:
                open = false;
                return true;
        }
    }
}

// One case's process starts at a time: on POSIX it is a copy of the
// checker, which must not be made while another thread holds a stream's
// lock, and CaseProgram hands the copy its case through one variable. A
// start is short: the others wait for it by spinning.
std::atomic_flag starting = ATOMIC_FLAG_INIT;

}  // namespace

ChildOutcome RunInChild(int caseIndex, int run, int timeoutSeconds, int argc, char** argv)
{
    while (starting.test_and_set(std::memory_order_acquire)) {
    }
    // Buffered report lines would otherwise be written again by the copy.
    std::fflush(stdout);
    std::fflush(stderr);
    Status status;
    ProcessChild* child = LaunchChild(CaseProgram(caseIndex, run, argc, argv), status);
    starting.clear(std::memory_order_release);
    if (!child) {
        std::fprintf(stderr, "nvx-provider-check: cannot start a case's process: %s\n",
                     status.reason().c_str());
        std::exit(3);
    }

    ChildOutcome outcome;
    ReportReader reader(ChildProcessId(*child));
    auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    bool open = true;
    bool ended = false;
    outcome.how = ChildOutcome::TimedOut;
    // The case ends when its process does, whoever else still holds the
    // channel.
    for (;;) {
        if (StopRequest()) {
            outcome.how = ChildOutcome::Stopped;
            break;
        }
        // Awake now and then to see a request to stop.
        auto wake = std::min(deadline, Clock::now() + std::chrono::milliseconds(20));
        ChildEvent event = WaitForChild(*child, open, wake);
        if (event == ChildEvent::TimedOut) {
            if (Clock::now() >= deadline) break;
            continue;
        }
        if (event == ChildEvent::Ended) {
            ended = true;
            break;
        }
        if (!Drain(*child, reader, open)) {
            outcome.how = ChildOutcome::Flooded;
            break;
        }
    }
    // What the process wrote before it ended is all in the channel by now.
    if (ended && !Drain(*child, reader, open)) {
        outcome.how = ChildOutcome::Flooded;
        ended = false;
    }
    ChildEnding ending = EndChild(child, Clock::now());
    outcome.reported = reader.Reported();
    outcome.kind = reader.Kind();
    outcome.text = reader.Text();
    if (!ended) return outcome;
    outcome.how = ending.crashed ? ChildOutcome::Crashed : ChildOutcome::Exited;
    outcome.crashName = ending.how;
    outcome.exitStatus = ending.exitStatus;
    return outcome;
}

}  // namespace nvx
