// The player's costs, on recordings of the driver's session repeated: one
// call answered, which must not cost more as the recording grows nor more
// than the reference provider's own answer, and the load at the first call,
// whose time and memory must stay in proportion to the file.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "hot_paths.h"

using namespace nvx;

// Every allocation of this program counted, for the peak a load reaches.
namespace {
std::size_t heapInUse = 0;
std::size_t heapPeak = 0;
}  // namespace

void* operator new(std::size_t size)
{
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    heapInUse += malloc_usable_size(block);
    heapPeak = std::max(heapPeak, heapInUse);
    return block;
}

// This operator new allocates with malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept
{
    if (!block) return;
    heapInUse -= malloc_usable_size(block);
    std::free(block);
}
#pragma GCC diagnostic pop

void operator delete(void* block, std::size_t) noexcept
{
    operator delete(block);
}

bench::LoadMemory bench::MeasureLoad(const std::string& text)
{
    const std::size_t before = heapInUse;
    heapPeak = heapInUse;
    double bytes = static_cast<double>(text.size());
    Replay replay = Loaded(text, ReplayMode::Once);
    return {static_cast<double>(heapPeak - before) / bytes,
            static_cast<double>(heapInUse - before) / bytes};
}

namespace {

using namespace bench;

void ReplayedCall(benchmark::State& state)
{
    Replay replay = Loaded(DriverSession(state.range(0)), ReplayMode::Repeat);
    char output[nvx::FieldReplyLimit];
    Recording::Call call;
    std::string why;
    unsigned next = 0;
    for (auto _ : state) {
        replay.Answer(2, DriverSymbols[next++ % 5], call, why);
        WriteReply(output, 2, call.reply, call.mark);
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(ReplayedCall)->Arg(100)->Arg(100000);

void PlayerCall(benchmark::State& state)
{
    static PlayedCall path(NVX_BENCH_PLAYER);
    for (auto _ : state) path.Once();
}
BENCHMARK(PlayerCall);

void ReferenceProviderCall(benchmark::State& state)
{
    static ReferenceCall path(NVX_BENCH_REFERENCE);
    for (auto _ : state) path.Once();
}
BENCHMARK(ReferenceProviderCall);

template <class Path>
void Load(benchmark::State& state)
{
    static Path path(DriverSession(LargeRecording));
    for (auto _ : state) {
        state.PauseTiming();
        path.Prepare();
        state.ResumeTiming();
        path.Once();
    }
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(path.text.size()) / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_TEMPLATE(Load, PlayerLoad)->Name("LoadRecording")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Load, PlayerLoadFloor)
    ->Name("LoadRecordingFloor")
    ->Unit(benchmark::kMillisecond);

}  // namespace
