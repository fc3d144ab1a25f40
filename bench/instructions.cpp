// Runs one hot path or floor of hot_paths.h a number of times inside
// Measure(), for callgrind to count only there (--toggle-collect=Measure*):
// scripts/bench.sh divides the count by the runs.
//
//   nvx_instructions PATH RUNS
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hot_paths.h"

namespace {

using namespace bench;

template <class Path>
__attribute__((noinline)) void Measure(Path& path, long runs)
{
    for (long run = 0; run < runs; ++run) path.Once();
}

template <class Path>
void Prepared(Path& path, long runs)
{
    for (long run = 0; run < runs; ++run) {
        path.Prepare();
        Measure(path, 1);
    }
}

// A load is counted on a recording a tenth of the timed one's size: the
// count per byte is the same, and callgrind is slow.
constexpr long CountedRecording = LargeRecording / 10;

}  // namespace

int main(int argc, char** argv)
{
    const char* name = argc == 3 ? argv[1] : "";
    long runs = argc == 3 ? std::atol(argv[2]) : 0;
    auto is = [name](const char* path) { return std::strcmp(name, path) == 0; };
    if (runs <= 0) {
        std::fprintf(stderr, "usage: nvx_instructions PATH RUNS\n");
        return 2;
    }
    if (is("QuoteValue")) {
        bench::QuoteValue path;
        Measure(path, runs);
    } else if (is("QuoteValueFloor")) {
        QuoteValueFloor path;
        Measure(path, runs);
    } else if (is("Refresh/5") || is("Refresh/300")) {
        bench::Refresh path(std::atoi(std::strchr(name, '/') + 1));
        Measure(path, runs);
    } else if (is("RefreshFloor/5") || is("RefreshFloor/300")) {
        RefreshFloor path(std::atoi(std::strchr(name, '/') + 1));
        Measure(path, runs);
    } else if (is("RecordedQuote")) {
        RecorderCall path(NVX_BENCH_RECORDER, NVX_BENCH_PROVIDER, RequestQuoteValue, "IBM");
        Measure(path, runs);
    } else if (is("LockedAppendQuote")) {
        LockedAppend path(RequestQuoteValue, "IBM", "123.45");
        Measure(path, runs);
    } else if (is("PlayerCall")) {
        PlayedCall path(NVX_BENCH_PLAYER);
        Measure(path, runs);
    } else if (is("ReferenceProviderCall")) {
        ReferenceCall path(NVX_BENCH_REFERENCE);
        Measure(path, runs);
    } else if (is("LoadRecording")) {
        PlayerLoad path(DriverSession(CountedRecording));
        Prepared(path, runs);
    } else if (is("LoadRecordingFloor")) {
        PlayerLoadFloor path(DriverSession(CountedRecording));
        Prepared(path, runs);
    } else {
        std::fprintf(stderr, "nvx_instructions: no path %s\n", name);
        return 2;
    }
    return 0;
}
