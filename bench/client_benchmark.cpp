// The client's own cost, each against the floor set by the work it cannot
// avoid, measured in one run so that the ratios hold on a noisy machine.
// The provider beside this executable (answer_provider.cpp) answers at once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hot_paths.h"

namespace {

using namespace bench;

// Conversion and Strtod both parse all six texts in each iteration, so the ratio of their times
// compares the same inputs and the count of six cancels out.
const char* const Texts[] = {"123.45", "7.50", "1024.00", "99.99", "0.01", "48213.77"};

// Builds the path before the loop, so its set-up (finding the provider, filling the symbol table,
// the first quote) stays out of the measured time. The library calls a benchmark function again
// for each repetition and while it settles the iteration count, so each such call sets up a fresh
// path.
template <class Path, class... Arguments>
void Timed(benchmark::State& state, Arguments... arguments)
{
    Path path(arguments...);
    for (auto _ : state) path.Once();
}

void QuoteValue(benchmark::State& state)
{
    // The qualifier is needed: the using-directive makes bench's names visible as if at global
    // scope, so a plain QuoteValue here would find this function and not the type.
    Timed<bench::QuoteValue>(state);
}
BENCHMARK(QuoteValue);

void QuoteValueFloor(benchmark::State& state)
{
    Timed<bench::QuoteValueFloor>(state);
}
BENCHMARK(QuoteValueFloor);

void Refresh(benchmark::State& state)
{
    Timed<bench::Refresh>(state, static_cast<int>(state.range(0)));
}
// Each Arg becomes state.range(0) and a suffix of the name: "Refresh/5" and "Refresh/300" are the
// keys main looks up.
BENCHMARK(Refresh)->Arg(5)->Arg(300);

void RefreshFloor(benchmark::State& state)
{
    // The floor joins symbols of the same spelling as TenCharList gives the client: 5 symbols of
    // ten characters and a '+' each make a request of 55 characters, 300 make 3,300.
    Timed<bench::RefreshFloor>(state, static_cast<int>(state.range(0)));
}
BENCHMARK(RefreshFloor)->Arg(5)->Arg(300);

void Conversion(benchmark::State& state)
{
    // The strlen is timed too, as ParseQuoteNumber takes a length while strtod finds the end by
    // itself.
    for (auto _ : state)
        for (const char* text : Texts)
            benchmark::DoNotOptimize(nvx::ParseQuoteNumber(text, std::strlen(text)));
}
BENCHMARK(Conversion);

void Strtod(benchmark::State& state)
{
    for (auto _ : state)
        for (const char* text : Texts) benchmark::DoNotOptimize(std::strtod(text, nullptr));
}
BENCHMARK(Strtod);

void AddSymbolsFullTable(benchmark::State& state)
{
    const std::string list = TenCharList(MaxSymbols);
    TNalvex client;
    for (auto _ : state) {
        // Each iteration has to add to a cleared table, so the cost of clearing is part of this
        // figure.
        client.ClearSymbols();
        client.AddSymbols(list.c_str());
    }
}
BENCHMARK(AddSymbolsFullTable);

void DriverPass(benchmark::State& state)
{
    TNalvex client("IBM,CSCO,INTC,BRCM,BORL");
    for (auto _ : state) {
        // One iteration is five selected quotes and one refresh.
        for (int i = 0; i < client.SymbolCount(); ++i) {
            client.SelectSymbol(i);
            benchmark::DoNotOptimize(client.QuoteValue());
        }
        client.Refresh();
    }
}
BENCHMARK(DriverPass);

// The records of a quote and of a full table's refresh, as the recorder
// writes them for the provider that answers at once.
const std::string FullList = TenCharList(MaxSymbols, '+');

// Due() advances the path's call counter, so it must run exactly once per Once(). On every 4,096th
// call the file is emptied with the clock stopped, which bounds its growth without charging the
// truncation to the append.
template <class Path>
void Appending(benchmark::State& state, Path& path)
{
    for (auto _ : state) {
        path.Once();
        if (path.Due()) {
            state.PauseTiming();
            path.Empty();
            state.ResumeTiming();
        }
    }
}

void RecordedQuote(benchmark::State& state)
{
    // Static, because the constructor sets the environment, loads the recorder and makes a
    // checking call. That happens once, and the call counter carries on through the repetitions.
    static RecorderCall path(NVX_BENCH_RECORDER, NVX_BENCH_PROVIDER, RequestQuoteValue, "IBM");
    Appending(state, path);
}
BENCHMARK(RecordedQuote);

void LockedAppendQuote(benchmark::State& state)
{
    // The code and input are those of RecordedQuote, so that both sides append a record of the
    // same request.
    static LockedAppend path(RequestQuoteValue, "IBM", "123.45");
    Appending(state, path);
}
BENCHMARK(LockedAppendQuote);

void RecordedRefresh(benchmark::State& state)
{
    static RecorderCall path(NVX_BENCH_RECORDER, NVX_BENCH_PROVIDER, RequestSymbolList, FullList);
    Appending(state, path);
}
BENCHMARK(RecordedRefresh);

void LockedAppendRefresh(benchmark::State& state)
{
    static LockedAppend path(RequestSymbolList, FullList, "");
    Appending(state, path);
}
BENCHMARK(LockedAppendRefresh);

// Keeps the median of each benchmark's repetitions (its CPU time, or its
// real time for a benchmark that is timed in real time), and of each of its
// counters as "<benchmark>:<counter>".
class MedianReporter : public benchmark::ConsoleReporter {
public:
    // Runs arrive here as the library finishes them. Only the median aggregates are kept, and all
    // runs are then passed on so that the console table still appears.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                // The key leaves out the "_median" suffix of the printed name, so it equals the
                // name as registered. Adjusted times are in the benchmark's own unit, so both
                // sides of a ratio must use the same one, as the two recording loads do with
                // milliseconds.
                medians[run.run_name.str()] = run.run_name.time_type.empty()
                                                  ? run.GetAdjustedCPUTime()
                                                  : run.GetAdjustedRealTime();
                for (const auto& counter : run.counters)
                    medians[run.run_name.str() + ":" + counter.first] = counter.second.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=9";
    char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    // A ratio's two sides take turns, so that a change in the machine's
    // load between them does not pass for a change in cost.
    char interleaved[] = "--benchmark_enable_random_interleaving=true";
    // Placed before the user's own arguments, so that a flag given on the command line is read
    // later and overrides these defaults.
    args.insert(args.begin() + 1, {repetitions, aggregatesOnly, interleaved});
    int count = static_cast<int>(args.size());
    // Initialize removes the flags it recognises and lowers count to match, so the loop below
    // meets only what is left.
    benchmark::Initialize(&count, args.data());
    // --no_load_memory: leave out the load's memory figures, for a run that
    // is only some of the benchmarks (scripts/bench.sh runs the bridge's in
    // a process of their own).
    bool loadMemory = true;
    for (int i = 1; i < count; ++i) {
        if (std::strcmp(args[i], "--no_load_memory") != 0) {
            std::fprintf(stderr, "nvx_benchmark: unknown argument '%s'\n", args[i]);
            // Status 2 marks a usage error, distinct from the 1 of a missed target, and comes
            // before any benchmark has run.
            return 2;
        }
        loadMemory = false;
    }
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // met decides and goal is only printed, so a changed limit has to be changed in both.
    struct Target {
        const char* what;
        const char* numerator;
        const char* denominator;  // null: the numerator is the figure
        const char* goal;
        bool (*met)(double);
    };
    // Names must match the registered ones in full, with any argument, "/real_time" or ":counter"
    // part, or the row finds no median and is left out of the table.
    static const Target targets[] = {
        {"QuoteValue / direct call and from_chars", "QuoteValue", "QuoteValueFloor", "<= 1.15",
         [](double r) { return r <= 1.15; }},
        {"strtod / client conversion", "Strtod", "Conversion", ">= 2",
         [](double r) { return r >= 2; }},
        {"Refresh, 5 symbols / joined list and call", "Refresh/5", "RefreshFloor/5", "<= 1.5",
         [](double r) { return r <= 1.5; }},
        {"Refresh, 300 symbols / joined list and call", "Refresh/300", "RefreshFloor/300",
         "<= 1.5", [](double r) { return r <= 1.5; }},
        {"recorded quote / locked append of its record", "RecordedQuote", "LockedAppendQuote",
         "<= 2", [](double r) { return r <= 2; }},
        {"recorded refresh, 300 symbols / locked append", "RecordedRefresh",
         "LockedAppendRefresh", "<= 2", [](double r) { return r <= 2; }},
        {"replayed call / reference provider's call", "PlayerCall", "ReferenceProviderCall",
         "<= 1", [](double r) { return r <= 1; }},
        {"replayed call, 100,000 / 100 recorded", "ReplayedCall/100000", "ReplayedCall/100",
         "<= 1.5", [](double r) { return r <= 1.5; }},
        {"recording load / finding its lines", "LoadRecording", "LoadRecordingFloor", "<= 5",
         [](double r) { return r <= 5; }},
        {"recording load, MB/s", "LoadRecording:MB_per_s", nullptr, ">= 200",
         [](double r) { return r >= 200; }},
        {"bridged call / pipe round trip (real, taking turns)",
         "BridgedCallAgainstRoundTrip/real_time:ratio", nullptr, "<= 1.2",
         [](double r) { return r <= 1.2; }},
        {"the same, on one CPU", "BridgedCallPinned/real_time", "PipeRoundTripPinned/real_time",
         "<= 1.2", [](double r) { return r <= 1.2; }},
        {"first bridged call / sh -c, greeting, a call", "FirstBridgedCall/real_time",
         "ProcessStartFloor/real_time", "<= 1.5", [](double r) { return r <= 1.5; }},
        {"call after a crash / the same", "RestartAfterCrash/real_time",
         "ProcessStartFloor/real_time", "<= 1.5", [](double r) { return r <= 1.5; }},
    };
    std::printf("\n%-50s %8s  %-8s %s\n", "ratio (medians of CPU time)", "measured", "target", "");
    bool allMet = true;
    for (const Target& target : targets) {
        auto numerator = reporter.medians.find(target.numerator);
        auto denominator = reporter.medians.find(target.denominator ? target.denominator : "");
        // A benchmark left out of this run, by a filter for instance, has no median. Its row is
        // skipped and does not count as a miss.
        if (numerator == reporter.medians.end() ||
            (target.denominator && denominator == reporter.medians.end()))
            continue;
        double ratio = numerator->second / (target.denominator ? denominator->second : 1.0);
        // The unrounded ratio is tested while the table shows two decimals: against a limit of
        // 1.15, a ratio of 1.154 prints as 1.15 and is still MISSED.
        bool met = target.met(ratio);
        allMet = allMet && met;
        std::printf("%-50s %8.2f  %-8s %s\n", target.what, ratio, target.goal,
                    met ? "met" : "MISSED");
    }

    // Bytes of memory per byte of file, the same in every run: no repeats.
    if (loadMemory) {
        // All three texts, of 2,000,000 calls each, exist before the first is measured.
        // MeasureLoad subtracts the heap already in use when it starts, so they do not count
        // towards its figures.
        const struct {
            const char* shape;
            std::string text;
        } shapes[] = {
            {"distinct quotes", DistinctQuotes(LargeRecording)},
            {"identical quotes", IdenticalQuotes(LargeRecording)},
            {"the driver's session", DriverSession(LargeRecording)},
        };
        for (const auto& shape : shapes) {
            // The loaded recording is destroyed before MeasureLoad returns, so one shape's memory
            // does not carry over into the next.
            LoadMemory memory = MeasureLoad(shape.text);
            for (const auto& figure : {std::make_pair("peak", memory.peakPerByte),
                                       std::make_pair("steady", memory.steadyPerByte)}) {
                // Peak and steady share one limit: a 50 MB text may take at most 100 MB, its own
                // copy in memory included in the peak.
                bool met = figure.second <= 2;
                allMet = allMet && met;
                std::string what = std::string("load memory / file, ") + figure.first + ", " +
                                   shape.shape;
                std::printf("%-50s %8.2f  %-8s %s\n", what.c_str(), figure.second, "<= 2",
                            met ? "met" : "MISSED");
            }
        }
    }
    // A single miss among the ratios or the memory figures makes the status 1, so a calling script
    // can tell without reading the table.
    return allMet ? 0 : 1;
}
