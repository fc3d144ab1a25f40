// One call answered by the player's replay, on a recording of the driver's
// session (a refresh, then one query per symbol) cut to 100 calls and
// repeated to 100,000: a lookup must not cost more as the recording grows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ProviderContract.h"
#include "Recording.h"

namespace {

const char* const Symbols[] = {"IBM", "CSCO", "INTC", "BRCM", "BORL"};

std::vector<RecordedCall> DriverSession(long calls)
{
    std::vector<RecordedCall> session;
    for (long call = 0; call < calls; ++call) {
        long step = call % 6;
        if (step == 0) {
            session.push_back({1, "IBM+CSCO+INTC+BRCM+BORL+", 0, "5 listed", ReplyMark::None});
        } else {
            std::string price =
                std::to_string(100 + call % 900) + "." + std::to_string(call % 90 + 10);
            session.push_back({2, Symbols[step - 1], 0, price, ReplyMark::None});
        }
    }
    return session;
}

void ReplayedCall(benchmark::State& state)
{
    Replay replay(DriverSession(state.range(0)), ReplayMode::Repeat);
    char output[nvx::FieldReplyLimit];
    std::string why;
    unsigned next = 0;
    for (auto _ : state) {
        const RecordedCall* call = replay.Answer(2, Symbols[next++ % 5], why);
        WriteReply(output, 2, call->reply);
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(ReplayedCall)->Arg(100)->Arg(100000);

}  // namespace
