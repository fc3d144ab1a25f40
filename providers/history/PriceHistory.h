// One symbol's daily prices, read from the CSV text a broker or a finance
// site exports: a header naming the columns, then one row a day.
//
// Columns are found by name, case-insensitively and in any order: Date and
// Close are required; Open, High, Low, Adj Close and Volume are optional,
// and any other column is ignored. Fields follow RFC 4180 (quotes, "" in a
// quoted field, line breaks inside one); lines end in LF or CRLF; a UTF-8
// byte order mark and blank lines are skipped. An empty or "null" cell is a
// missing value. Rows may come in any order; a date given twice keeps its
// last row.
#ifndef NVX_HISTORY_PRICE_HISTORY_H
#define NVX_HISTORY_PRICE_HISTORY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nvx {

enum class PriceField { Open, High, Low, Close, AdjClose, Volume };
constexpr int PriceFieldCount = 6;

// Column by column: a 30-year file of 7,500 rows takes about 420 kB.
struct PriceHistory {
    std::vector<std::int32_t> dates;  // YYYYMMDD, ascending, each once
    // One value per date, NaN where it is missing; empty when the file has
    // no such column.
    std::vector<double> values[PriceFieldCount];

    std::size_t Rows() const { return dates.size(); }
    bool HasColumn(PriceField field) const { return !values[static_cast<int>(field)].empty(); }
    double Value(PriceField field, std::size_t row) const
    {
        return values[static_cast<int>(field)][row];
    }
};

struct HistoryProblem {
    std::size_t line = 0;  // where the record that is wrong starts; 0: the file as a whole
    std::string reason;
};

// What reading gave up, for the one warning a file gets.
struct DuplicateDates {
    std::size_t count = 0;       // rows that a later row of the same date replaced
    std::int32_t firstDate = 0;  // the earliest such date
};

// Reads `text` into `history`; false with the problem when the text is not
// such a file.
bool ParsePriceHistory(std::string_view text, PriceHistory& history, HistoryProblem& problem,
                       DuplicateDates& duplicates);

// "YYYY-MM-DD", a real day, as YYYYMMDD; false otherwise.
bool ParseIsoDate(std::string_view text, std::int32_t& date);
// YYYYMMDD as "YYYY-MM-DD" (11 bytes with the terminator).
void FormatIsoDate(std::int32_t date, char (&text)[11]);

}  // namespace nvx

#endif
