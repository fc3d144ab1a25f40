// The client's own cost, each against the floor set by the work it cannot
// avoid, measured in one run so that the ratios hold on a noisy machine.
// The provider beside this executable (answer_provider.cpp) answers at once.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ProviderLibrary.h"
#include "Tnalvex.h"

namespace {

// The same provider the clients bind to, found the same way.
TProviderEntry* DirectEntry()
{
    char error[256];
    void* library = nvx::LoadProviderLibrary(nvx::ProviderFile, error, sizeof error);
    TProviderEntry* entry =
        library ? nvx::FindProviderEntry(library, error, sizeof error) : nullptr;
    if (!entry) {
        std::fprintf(stderr, "%s\n", error);
        std::abort();
    }
    return entry;
}

std::string TenCharList(int count)
{
    std::string list;
    char symbol[16];
    for (int i = 0; i < count; ++i) {
        std::snprintf(symbol, sizeof symbol, "SYM%07d,", i);
        list += symbol;
    }
    return list;
}

const char* const Texts[] = {"123.45", "7.50", "1024.00", "99.99", "0.01", "48213.77"};

void QuoteValue(benchmark::State& state)
{
    TNalvex client("IBM");
    client.SelectSymbol(0);
    client.QuoteValue();
    for (auto _ : state) benchmark::DoNotOptimize(client.QuoteValue());
}
BENCHMARK(QuoteValue);

// What no client can avoid: the call, and the bare conversion of the reply.
void QuoteValueFloor(benchmark::State& state)
{
    TProviderEntry* entry = DirectEntry();
    const char symbol[] = "IBM";
    for (auto _ : state) {
        entry(RequestQuoteValue, symbol, ReplyBuffer);
        double value = 0.0;
        std::from_chars(ReplyBuffer, ReplyBuffer + std::strlen(ReplyBuffer), value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(QuoteValueFloor);

void Conversion(benchmark::State& state)
{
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

void Refresh(benchmark::State& state)
{
    TNalvex client(TenCharList(static_cast<int>(state.range(0))).c_str());
    for (auto _ : state) client.Refresh();
}
BENCHMARK(Refresh)->Arg(5)->Arg(100)->Arg(300);

void AddSymbolsFullTable(benchmark::State& state)
{
    const std::string list = TenCharList(MaxSymbols);
    TNalvex client;
    for (auto _ : state) {
        client.ClearSymbols();
        client.AddSymbols(list.c_str());
    }
}
BENCHMARK(AddSymbolsFullTable);

void SymbolCountFullTable(benchmark::State& state)
{
    TNalvex client(TenCharList(MaxSymbols).c_str());
    for (auto _ : state) benchmark::DoNotOptimize(client.SymbolCount());
}
BENCHMARK(SymbolCountFullTable);

void DriverPass(benchmark::State& state)
{
    TNalvex client("IBM,CSCO,INTC,BRCM,BORL");
    for (auto _ : state) {
        for (int i = 0; i < client.SymbolCount(); ++i) {
            client.SelectSymbol(i);
            benchmark::DoNotOptimize(client.QuoteValue());
        }
        client.Refresh();
    }
}
BENCHMARK(DriverPass);

// Keeps the median of each benchmark's repetitions (its CPU time, or its
// real time for a benchmark that is timed in real time), and of each of its
// counters as "<benchmark>:<counter>".
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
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
    args.insert(args.begin() + 1, {repetitions, aggregatesOnly, interleaved});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    struct Target {
        const char* what;
        const char* numerator;
        const char* denominator;  // null: the numerator is the figure
        const char* goal;
        bool (*met)(double);
    };
    static const Target targets[] = {
        {"QuoteValue / direct call and from_chars", "QuoteValue", "QuoteValueFloor", "<= 1.25",
         [](double r) { return r <= 1.25; }},
        {"strtod / client conversion", "Strtod", "Conversion", ">= 2",
         [](double r) { return r >= 2; }},
        {"Refresh 300 symbols / 5 symbols", "Refresh/300", "Refresh/5", "<= 70",
         [](double r) { return r <= 70; }},
        {"replayed call, 100,000 / 100 recorded", "ReplayedCall/100000", "ReplayedCall/100",
         "<= 1.5", [](double r) { return r <= 1.5; }},
        {"recording load / finding its lines", "LoadRecording", "LoadRecordingFloor", "<= 25",
         [](double r) { return r <= 25; }},
        {"recording load, MB/s", "LoadRecording:MB_per_s", nullptr, ">= 100",
         [](double r) { return r >= 100; }},
        {"loaded recording, bytes per file byte", "LoadRecording:held_per_byte", nullptr, "<= 2",
         [](double r) { return r <= 2; }},
        {"bridged call / pipe round trip (real)", "BridgedCall/real_time",
         "PipeRoundTrip/real_time", "<= 1.2", [](double r) { return r <= 1.2; }},
        {"the same, on one CPU", "BridgedCallPinned/real_time", "PipeRoundTripPinned/real_time",
         "<= 1.2", [](double r) { return r <= 1.2; }},
        {"first bridged call / sh -c, greeting, a call", "FirstBridgedCall/real_time",
         "ProcessStartFloor/real_time", "<= 1.5", [](double r) { return r <= 1.5; }},
        {"call after a crash / the same", "RestartAfterCrash/real_time",
         "ProcessStartFloor/real_time", "<= 1.5", [](double r) { return r <= 1.5; }},
    };
    std::printf("\n%-42s %8s  %-8s %s\n", "ratio (medians of CPU time)", "measured", "target", "");
    bool allMet = true;
    for (const Target& target : targets) {
        auto numerator = reporter.medians.find(target.numerator);
        auto denominator = reporter.medians.find(target.denominator ? target.denominator : "");
        if (numerator == reporter.medians.end() ||
            (target.denominator && denominator == reporter.medians.end()))
            continue;
        double ratio = numerator->second / (target.denominator ? denominator->second : 1.0);
        bool met = target.met(ratio);
        allMet = allMet && met;
        std::printf("%-42s %8.2f  %-8s %s\n", target.what, ratio, target.goal,
                    met ? "met" : "MISSED");
    }
    return allMet ? 0 : 1;
}
