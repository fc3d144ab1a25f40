// Feeds any bytes to the history provider's CSV reader. Text that does not
// read must say why, on a line the text has; text that reads must give
// rows in strictly rising order of real days, every column a value a row,
// each value finite or missing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "PriceHistory.h"

namespace {

void Check(bool holds, const char* what)
{
    if (holds) return;
    std::fprintf(stderr, "history invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    nvx::PriceHistory history;
    nvx::HistoryProblem problem;
    nvx::DuplicateDates duplicates;
    if (!nvx::ParsePriceHistory(text, history, problem, duplicates)) {
        Check(!problem.reason.empty(), "a failure without a reason");
        std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        Check(problem.line <= lines + 1, "a failure on a line past the text");
        return 0;
    }
    Check(history.Rows() > 0, "a history without rows");
    for (std::size_t row = 0; row < history.Rows(); ++row) {
        char day[11];
        nvx::FormatIsoDate(history.dates[row], day);
        std::int32_t back = 0;
        Check(nvx::ParseIsoDate(day, back) && back == history.dates[row], "a date that is no day");
        Check(row == 0 || history.dates[row - 1] < history.dates[row], "dates out of order");
    }
    for (const auto& column : history.values) {
        Check(column.empty() || column.size() == history.Rows(), "a column of another length");
        for (double value : column) Check(!std::isinf(value), "an infinite value");
    }
    Check(duplicates.count == 0 || duplicates.firstDate != 0, "duplicates without a date");
    return 0;
}
