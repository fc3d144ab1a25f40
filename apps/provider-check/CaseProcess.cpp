// A case's process, supervised the way every provider process is: in a
// sandbox of the platform layer, with the report channel on its standard
// output.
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
        std::string why;
        switch (ReadFromChild(child, chunk, sizeof chunk, got, Clock::now(), why)) {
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

}  // namespace

ChildOutcome RunInChild(int caseIndex, int run, int timeoutSeconds, int argc, char** argv)
{
    // Buffered report lines would otherwise be written again by the copy.
    std::fflush(stdout);
    std::fflush(stderr);
    std::string why;
    ProcessChild* child = LaunchChild(CaseProgram(caseIndex, run, argc, argv), why);
    if (!child) {
        std::fprintf(stderr, "nvx-provider-check: cannot start a case's process: %s\n",
                     why.c_str());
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
        ChildEvent event = WaitForChild(*child, open, deadline);
        if (event == ChildEvent::TimedOut) break;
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
