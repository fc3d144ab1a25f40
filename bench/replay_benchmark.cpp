// The player's costs, on recordings of the driver's session (a refresh,
// then one query per symbol) repeated: one call answered, which must not
// cost more as the recording grows, and the load at the first call, whose
// time and memory must stay in proportion to the file.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "ProviderContract.h"
#include "Recording.h"

using namespace nvx;

namespace {

// The heap's bytes in use, mapped blocks included.
std::size_t HeapInUse()
{
    struct mallinfo2 heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
}

const char* const Symbols[] = {"IBM", "CSCO", "INTC", "BRCM", "BORL"};

// The size of the recording that the player once took 3.2 s and 495 MB
// to load (47 MB of text).
constexpr long LargeRecording = 2000000;

std::string DriverSession(long calls)
{
    std::string text = std::string(RecordingHeader) + "\n";
    for (long call = 0; call < calls; ++call) {
        long step = call % 6;
        if (step == 0) {
            AppendRecord(text, {1, "IBM+CSCO+INTC+BRCM+BORL+", 0, "5 listed", ReplyMark::None});
        } else {
            std::string price =
                std::to_string(100 + call % 900) + "." + std::to_string(call % 90 + 10);
            AppendRecord(text, {2, Symbols[step - 1], 0, price, ReplyMark::None});
        }
    }
    return text;
}

Replay Loaded(std::string text, ReplayMode mode)
{
    Recording recording;
    std::size_t badLine = 0;
    std::string problem;
    if (!recording.Parse(std::move(text), badLine, problem)) std::abort();
    return Replay(std::move(recording), mode);
}

void ReplayedCall(benchmark::State& state)
{
    Replay replay = Loaded(DriverSession(state.range(0)), ReplayMode::Repeat);
    char output[nvx::FieldReplyLimit];
    Recording::Call call;
    std::string why;
    unsigned next = 0;
    for (auto _ : state) {
        replay.Answer(2, Symbols[next++ % 5], call, why);
        WriteReply(output, 2, call.reply, call.mark);
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(ReplayedCall)->Arg(100)->Arg(100000);

// What the player does with the file's text at the first call: parse it
// and index it for the default mode. Also says how many bytes of heap the
// loaded replay holds per byte of file.
void LoadRecording(benchmark::State& state)
{
    const std::string text = DriverSession(LargeRecording);
    for (auto _ : state) {
        state.PauseTiming();
        std::string copy = text;
        state.ResumeTiming();
        benchmark::DoNotOptimize(Loaded(std::move(copy), ReplayMode::Once));
    }

    std::size_t before = HeapInUse();
    Replay replay = Loaded(text, ReplayMode::Once);
    double bytes = static_cast<double>(text.size());
    state.counters["held_per_byte"] = static_cast<double>(HeapInUse() - before) / bytes;
    state.counters["MB_per_s"] =
        benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(LoadRecording)->Unit(benchmark::kMillisecond);

// What no loader can avoid: finding every line of the same text.
void LoadRecordingFloor(benchmark::State& state)
{
    const std::string text = DriverSession(LargeRecording);
    for (auto _ : state) {
        state.PauseTiming();
        std::string copy = text;
        state.ResumeTiming();
        std::size_t lines = 0;
        for (const char *at = copy.data(), *end = at + copy.size();
             (at = static_cast<const char*>(std::memchr(at, '\n', end - at))); ++at)
            ++lines;
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(LoadRecordingFloor)->Unit(benchmark::kMillisecond);

}  // namespace
