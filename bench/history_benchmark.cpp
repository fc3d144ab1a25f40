// The history provider's load of a symbol's file: the CSV text of a 100 MB
// daily file read into its columns, against the one pass over the text that
// no reader can avoid, and what the loaded columns hold.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PriceHistory.h"
#include "hot_paths.h"

namespace {

// Consecutive real days from 1000-01-01, every column filled, prices with
// up to two decimals as exports write them: about 100 MB.
std::string LargeHistory(std::size_t rows)
{
    static const int monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::string text = "Date,Open,High,Low,Close,Adj Close,Volume\n";
    text.reserve(rows * 72);
    int year = 1000, month = 1, day = 1;
    char line[128];
    for (std::size_t row = 0; row < rows; ++row) {
        unsigned cents = 10000 + static_cast<unsigned>(row * 7919 % 90000);
        std::snprintf(
            line, sizeof line, "%04d-%02d-%02d,%u.%02u,%u.%02u,%u.%02u,%u.%02u,%u.%04u,%u\n", year,
            month, day, cents / 100, cents % 100, (cents + 150) / 100, (cents + 150) % 100,
            (cents - 120) / 100, (cents - 120) % 100, (cents + 30) / 100, (cents + 30) % 100,
            (cents + 30) / 100, static_cast<unsigned>(row * 37 % 10000),
            1000000u + static_cast<unsigned>(row * 104729 % 9000000));
        text += line;
        bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        if (++day > monthDays[month - 1] + (month == 2 && leap)) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    return text;
}

constexpr std::size_t LargeRows = 1800000;

const std::string& LargeText()
{
    static const std::string text = LargeHistory(LargeRows);
    return text;
}

std::size_t HeldBytes(const nvx::PriceHistory& history)
{
    std::size_t bytes = history.dates.capacity() * sizeof history.dates[0];
    for (const std::vector<double>& column : history.values)
        bytes += column.capacity() * sizeof(double);
    return bytes;
}

void HistoryLoad(benchmark::State& state)
{
    const std::string& text = LargeText();
    nvx::PriceHistory history;
    nvx::HistoryProblem problem;
    nvx::DuplicateDates duplicates;
    for (auto _ : state) {
        if (!nvx::ParsePriceHistory(text, history, problem, duplicates)) std::abort();
        benchmark::DoNotOptimize(history.dates.data());
    }
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(text.size()) / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);

    // A 30-year file: 7,500 rows.
    nvx::PriceHistory thirtyYears;
    if (!nvx::ParsePriceHistory(LargeHistory(7500), thirtyYears, problem, duplicates)) std::abort();
    state.counters["held_7500_rows_kB"] = static_cast<double>(HeldBytes(thirtyYears)) / 1e3;
}
BENCHMARK(HistoryLoad)->Unit(benchmark::kMillisecond);

// What no reader can avoid: finding every line of the same text.
void HistoryLoadFloor(benchmark::State& state)
{
    const std::string& text = LargeText();
    for (auto _ : state) benchmark::DoNotOptimize(bench::CountLines(text));
}
BENCHMARK(HistoryLoadFloor)->Unit(benchmark::kMillisecond);

}  // namespace
