#include "PriceHistory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <numeric>

#include "ProviderContract.h"

namespace nvx {

namespace {

constexpr double Missing = std::numeric_limits<double>::quiet_NaN();

struct Column {
    const char* name;
    int field;  // PriceField, or -1 for Date
};
constexpr int DateColumn = -1;
const Column KnownColumns[] = {
    {"date", DateColumn},
    {"open", static_cast<int>(PriceField::Open)},
    {"high", static_cast<int>(PriceField::High)},
    {"low", static_cast<int>(PriceField::Low)},
    {"close", static_cast<int>(PriceField::Close)},
    {"adj close", static_cast<int>(PriceField::AdjClose)},
    {"volume", static_cast<int>(PriceField::Volume)},
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool SameLetters(std::string_view text, const char* lower)
{
    std::size_t length = std::strlen(lower);
    if (text.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Splits the text into records of fields. A field's view points into the
// text unless it was quoted with "" inside, when it points into a copy
// with the quotes undone.
class CsvRecords {
public:
    explicit CsvRecords(std::string_view text) : at_(text.data()), end_(text.data() + text.size())
    {
        if (text.size() >= 3 && std::memcmp(at_, "\xEF\xBB\xBF", 3) == 0) at_ += 3;
    }

    // The next record that is not blank; false at the end of the text or
    // on a problem (then `problem` says which).
    bool Next(std::vector<std::string_view>& fields, HistoryProblem& problem)
    {
        for (;;) {
            if (at_ == end_) return false;
            recordLine_ = line_;
            if (!Record(fields, problem)) return false;
            bool blank = fields.size() == 1 && !quoted_ && Trimmed(fields[0]).empty();
            if (!blank) return true;
        }
    }

    std::size_t RecordLine() const { return recordLine_; }

    // About how many lines are left: from the length of the next few, as
    // a file's rows are much alike.
    std::size_t LinesLeftEstimate() const
    {
        const std::size_t sample = 64;
        const char* at = at_;
        std::size_t lines = 0;
        while (lines < sample && at != end_) {
            const void* next = std::memchr(at, '\n', static_cast<std::size_t>(end_ - at));
            at = next ? static_cast<const char*>(next) + 1 : end_;
            ++lines;
        }
        if (at == end_) return lines;
        std::size_t left = static_cast<std::size_t>(end_ - at_);
        std::size_t sampled = static_cast<std::size_t>(at - at_);
        return left / sampled * lines + left % sampled * lines / sampled + sample;
    }

private:
    // The bytes that may end an unquoted field or make it wrong.
    static bool IsSpecial(char c) { return c == ',' || c == '\n' || c == '\r' || c == '"'; }

    // Ends the record: LF, CRLF, or the end of the text.
    bool AtRecordEnd(const char* at) const
    {
        return at == end_ || *at == '\n' || (*at == '\r' && (at + 1 == end_ || at[1] == '\n'));
    }
    void SkipRecordEnd()
    {
        if (at_ == end_) return;
        // A CR ends the record only before an LF or as the text's last byte.
        if (*at_ == '\r') ++at_;
        if (at_ != end_) ++at_;
        ++line_;
    }

    bool Record(std::vector<std::string_view>& fields, HistoryProblem& problem)
    {
        fields.clear();
        quoted_ = false;
        copiesUsed_ = 0;
        for (;;) {
            if (at_ != end_ && *at_ == '"') {
                quoted_ = true;
                if (!QuotedField(fields, problem)) return false;
            } else {
                // In a local: the bytes read are chars, which could alias
                // a member, so the member would be stored at every byte.
                const char* start = at_;
                const char* at = at_;
                for (;;) {
                    while (at != end_ && !IsSpecial(*at)) ++at;
                    if (at == end_ || *at == ',' || AtRecordEnd(at)) break;
                    if (*at == '"') {
                        problem = {recordLine_, "a quote inside an unquoted field"};
                        return false;
                    }
                    ++at;  // a CR that ends no line is the field's own
                }
                at_ = at;
                fields.emplace_back(start, static_cast<std::size_t>(at - start));
            }
            if (at_ != end_ && *at_ == ',') {
                ++at_;
                continue;
            }
            if (!AtRecordEnd(at_)) {
                problem = {recordLine_, "text after a quoted field"};
                return false;
            }
            SkipRecordEnd();
            return true;
        }
    }

    bool QuotedField(std::vector<std::string_view>& fields, HistoryProblem& problem)
    {
        ++at_;
        const char* start = at_;
        bool escaped = false;
        for (;;) {
            const void* quote = std::memchr(at_, '"', static_cast<std::size_t>(end_ - at_));
            if (!quote) {
                problem = {recordLine_, "a quoted field that never ends"};
                return false;
            }
            const char* next = static_cast<const char*>(quote);
            line_ += static_cast<std::size_t>(std::count(at_, next, '\n'));
            at_ = next + 1;
            if (at_ != end_ && *at_ == '"') {
                escaped = true;
                ++at_;
                continue;
            }
            break;
        }
        std::string_view raw(start, static_cast<std::size_t>(at_ - 1 - start));
        if (!escaped) {
            fields.push_back(raw);
            return true;
        }
        if (copiesUsed_ == copies_.size()) copies_.emplace_back();
        std::string& copy = copies_[copiesUsed_++];
        copy.clear();
        for (std::size_t i = 0; i < raw.size(); ++i) {
            copy += raw[i];
            if (raw[i] == '"') ++i;
        }
        fields.push_back(copy);
        return true;
    }

    const char* at_;
    const char* end_;
    std::size_t line_ = 1;
    std::size_t recordLine_ = 1;
    bool quoted_ = false;
    // Kept between records so that a file full of "" costs no allocation
    // a field; a deque, so that a record's copies stay put while it grows.
    std::deque<std::string> copies_;
    std::size_t copiesUsed_ = 0;
};

// A value is a whole cell that reads as a number the way every reply is
// read, and a finite one.
bool ParseValue(std::string_view cell, double& value)
{
    cell = Trimmed(cell);
    std::size_t used = 0;
    value = nvx::ParseQuoteNumber(cell.data(), cell.size(), &used);
    if (used > 0 && used == cell.size()) return std::isfinite(value);
    if (cell.empty() || SameLetters(cell, "null")) {
        value = Missing;
        return true;
    }
    return false;
}

// Rows in date order, each date once: the file's own order when it is
// already so, which is the common case and costs nothing more.
void SortByDate(PriceHistory& history, DuplicateDates& duplicates)
{
    std::vector<std::int32_t>& dates = history.dates;
    bool ordered = true;
    for (std::size_t row = 1; row < dates.size() && ordered; ++row)
        ordered = dates[row - 1] < dates[row];
    if (ordered) return;

    std::vector<std::size_t> order(dates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return dates[a] < dates[b]; });
    // Of rows with the same date, the last in the file is the one kept.
    std::vector<std::size_t> kept;
    kept.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && dates[order[i + 1]] == dates[order[i]]) {
            if (duplicates.count == 0) duplicates.firstDate = dates[order[i]];
            ++duplicates.count;
            continue;
        }
        kept.push_back(order[i]);
    }
    std::vector<std::int32_t> sortedDates(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) sortedDates[i] = dates[kept[i]];
    dates.swap(sortedDates);
    for (std::vector<double>& column : history.values) {
        if (column.empty()) continue;
        std::vector<double> sorted(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) sorted[i] = column[kept[i]];
        column.swap(sorted);
    }
}

}  // namespace

bool ParseIsoDate(std::string_view text, std::int32_t& date)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    int parts[3] = {0, 0, 0};
    const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
    for (int part = 0; part < 3; ++part)
        for (std::size_t i = starts[part]; i < starts[part] + lengths[part]; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            parts[part] = parts[part] * 10 + (text[i] - '0');
        }
    int year = parts[0], month = parts[1], day = parts[2];
    static const int monthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1]) return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return false;
    date = year * 10000 + month * 100 + day;
    return true;
}

void FormatIsoDate(std::int32_t date, char (&text)[11])
{
    std::uint32_t digits = static_cast<std::uint32_t>(date) % 100000000u;
    for (int i = 9; i >= 0; --i) {
        if (i == 4 || i == 7) {
            text[i] = '-';
            continue;
        }
        text[i] = static_cast<char>('0' + digits % 10);
        digits /= 10;
    }
    text[10] = '\0';
}

bool ParsePriceHistory(std::string_view text, PriceHistory& history, HistoryProblem& problem,
                       DuplicateDates& duplicates)
{
    history = PriceHistory();
    duplicates = DuplicateDates();
    CsvRecords records(text);
    std::vector<std::string_view> fields;
    if (!records.Next(fields, problem)) {
        if (problem.reason.empty()) problem = {0, "no header line"};
        return false;
    }

    // Which known column each field of a row holds.
    std::vector<int> columnOf(fields.size(), -2);
    std::vector<std::string> names(fields.size());
    bool hasDate = false, hasClose = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        for (const Column& column : KnownColumns) {
            if (!SameLetters(Trimmed(fields[i]), column.name)) continue;
            if (std::find(columnOf.begin(), columnOf.end(), column.field) != columnOf.end()) {
                problem = {records.RecordLine(), "two columns named " + std::string(fields[i])};
                return false;
            }
            columnOf[i] = column.field;
            names[i] = std::string(Trimmed(fields[i]));
            hasDate = hasDate || column.field == DateColumn;
            hasClose = hasClose || column.field == static_cast<int>(PriceField::Close);
        }
    }
    if (!hasDate || !hasClose) {
        problem = {records.RecordLine(),
                   std::string("no ") + (hasDate ? "Close" : "Date") + " column in the header"};
        return false;
    }
    const std::size_t width = fields.size();

    // Room for the rows there probably are, spared growing the columns by
    // copies; a file whose rows differ more grows them as it must. Never
    // more rows than the text could hold (a date, the commas, a line
    // break each), however short the lines sampled.
    std::size_t lines = records.LinesLeftEstimate();
    lines = std::min(lines + lines / 16, text.size() / (10 + width) + 1);
    history.dates.reserve(lines);
    std::vector<double>* columns[PriceFieldCount] = {};
    for (int field : columnOf)
        if (field >= 0) {
            columns[field] = &history.values[field];
            columns[field]->reserve(lines);
        }

    while (records.Next(fields, problem)) {
        std::size_t line = records.RecordLine();
        if (fields.size() != width) {
            problem = {line, std::to_string(fields.size()) + " fields where the header has " +
                                 std::to_string(width)};
            return false;
        }
        for (std::size_t i = 0; i < width; ++i) {
            int field = columnOf[i];
            if (field == DateColumn) {
                std::int32_t date = 0;
                if (!ParseIsoDate(Trimmed(fields[i]), date)) {
                    problem = {line, "the date is not a day written YYYY-MM-DD"};
                    return false;
                }
                history.dates.push_back(date);
            } else if (field >= 0) {
                double value = 0;
                if (!ParseValue(fields[i], value)) {
                    problem = {line, names[i] + " is not a number"};
                    return false;
                }
                columns[field]->push_back(value);
            }
        }
    }
    if (!problem.reason.empty()) return false;
    if (history.dates.empty()) {
        problem = {0, "no rows after the header"};
        return false;
    }

    SortByDate(history, duplicates);
    // Room left by the estimate, blank lines and multi-line fields is worth
    // a copy only when it is much.
    auto compact = [](auto& column) {
        if (column.capacity() - column.size() > column.size() / 4) column.shrink_to_fit();
    };
    compact(history.dates);
    for (std::vector<double>& column : history.values) compact(column);
    return true;
}

}  // namespace nvx
