/*
 * Turns quotes into a text table, CSV rows or JSON lines, and field names into request codes.
 * Numbers in the table and the CSV take the shortest text that reads back as the same double,
 * while changes get a fixed number of decimals. Outside text goes through Printable for the table,
 * AppendCsvField for CSV and JsonText for JSON. A NaN field means an unknown one: blank in the
 * table and the CSV, null in JSON. Nothing here keeps state between calls.
 */
#include "QuoteFormats.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "ProviderContract.h"
#include "TextEscape.h"

namespace nvx {

namespace {

// Enough for any double in fixed notation: 309 integer digits, or "0." and
// 324 decimals.
constexpr std::size_t FixedTextSize = 400;
// Past this a price's change would be all zeros anyway.
constexpr int MaxDecimals = 12;

// Writes no terminator: the text ends at the returned ptr.
std::to_chars_result ShortestChars(char (&text)[FixedTextSize], double value)
{
    // The general form is the fixed one whenever it has no exponent, and
    // it is the quicker to find.
    std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    // "inf" and "nan" contain no 'e' either, so they leave here too.
    if (std::find(text, end.ptr, 'e') == end.ptr) return end;
    // Prices read as prices: 600000 rather than the shorter "6e+05". Only
    // far outside any price's range does the exponent form take over.
    double magnitude = std::fabs(value);
    bool plain = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16);
    // The second call overwrites the first text in the same buffer. So 1e-5 reads "0.00001" and
    // 1e15 is written out in full, while 1e16 stays "1e+16".
    return plain ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed) : end;
}

// How many bytes at the start of `text` make one well-formed UTF-8
// character (`valid`), or else the ill-formed start to replace: the lead
// byte and the continuation bytes that still fitted it.
std::size_t Utf8Sequence(std::string_view text, bool& valid)
{
    // `text` must not be empty.
    unsigned char lead = static_cast<unsigned char>(text[0]);
    valid = lead < 0x80;
    if (valid) return 1;
    std::size_t more = 0;
    // The second byte's range excludes overlong forms, surrogates and code
    // points past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // A stray continuation byte, or a lead that cannot start any character (C0, C1, F5 and
        // up), is replaced by itself.
        return 1;
    }
    for (std::size_t i = 1; i <= more; ++i) {
        // The text ends inside the character: the bytes that are there count as one ill-formed
        // start, and the caller's position lands exactly on the end.
        if (i >= text.size()) return i;
        unsigned char next = static_cast<unsigned char>(text[i]);
        // The byte that does not fit is left for the next call. For E2 82 'A' this returns 2, so
        // two bytes become one replacement and 'A' survives.
        if (next < low || next > high) return i;
        // The narrowed range holds for the second byte alone; later ones may be anything from 80
        // to BF.
        low = 0x80;
        high = 0xBF;
    }
    valid = true;
    return more + 1;
}

// How many decimals the shortest fixed text of `value` has: 2 for 1.25, 0 for 600000. A computed
// 0.30000000000000004 has 17, which is cut to MaxDecimals.
int Decimals(double value)
{
    if (!std::isfinite(value)) return 0;
    char text[FixedTextSize];
    std::to_chars_result end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    const char* point = std::find(text, end.ptr, '.');
    if (point == end.ptr) return 0;
    return std::min(static_cast<int>(end.ptr - point - 1), MaxDecimals);
}

// `magnitude` with `decimals` decimals and the sign of `signOf`, no sign when
// the text is all zeros.
std::string SignedFixed(double signOf, double magnitude, int decimals)
{
    char text[FixedTextSize];
    std::to_chars_result end =
        std::to_chars(text, text + sizeof text, magnitude, std::chars_format::fixed, decimals);
    std::string digits(text, end.ptr);
    // Judged on the rounded text rather than the number: -0.001 at two decimals is "0.00" and gets
    // no minus.
    bool zero = digits.find_first_not_of("0.") == std::string::npos;
    if (zero || !std::isfinite(signOf)) return digits;
    return (signOf < 0 ? "-" : "+") + digits;
}

// A field's text, quoted when it holds a separator, a quote or a line end.
void AppendCsvField(std::string& out, std::string_view text)
{
    std::size_t plain = 0;
    for (; plain < text.size(); ++plain) {
        unsigned char c = static_cast<unsigned char>(text[plain]);
        if (c >= 0x80 || c == ',' || c == '"' || c == '\r' || c == '\n') break;
    }
    if (plain == text.size()) {
        out.append(text);
        return;
    }
    // The bytes before `plain` are known to hold no separator, so the search starts there. Text
    // that merely has non-ASCII bytes is repaired but not quoted.
    if (text.find_first_of(",\"\r\n", plain) == std::string_view::npos) {
        AppendUtf8(out, text);
        return;
    }
    // No byte of a multibyte character is a '"', so the pieces between them
    // are replaced as the whole text would be.
    out += '"';
    for (std::size_t start = 0;;) {
        std::size_t quote = text.find('"', start);
        // Without a further quote, `quote` is npos and the huge count is clamped to the rest of
        // the text. For 5" disk the pieces are 5 and then the rest, with a doubled quote between
        // them.
        AppendUtf8(out, text.substr(start, quote - start));
        if (quote == std::string_view::npos) break;
        out += "\"\"";
        start = quote + 1;
    }
    out += '"';
}

void AppendShortest(std::string& out, double value)
{
    char text[FixedTextSize];
    std::to_chars_result end = ShortestChars(text, value);
    out.append(text, end.ptr);
}

std::string JsonText(const std::string& text)
{
    // The arguments ask for one line without indentation and for UTF-8 kept as it is. The replace
    // handler matters: the default one throws on ill-formed bytes.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Fills `field` on success and `error` on failure, leaving the other alone. Names match exactly,
// so "Open" is unknown.
bool FieldNamed(const std::string& name, Field& field, std::string& error)
{
    static const struct {
        const char* name;
        std::int32_t code;
    } named[] = {{"open", 3}, {"high", 4},     {"low", 5},     {"close", RequestQuoteValue},
                 {"volume", 6}, {"date", 7}, {"adjclose", 8}};
    for (const auto& known : named) {
        if (name == known.name) {
            field = Field{name, known.code};
            return true;
        }
    }
    const std::string prefix = "code:";
    if (name.compare(0, prefix.size(), prefix) == 0) {
        const char* digits = name.c_str() + prefix.size();
        const char* end = name.c_str() + name.size();
        std::int32_t code = 0;
        std::from_chars_result read = std::from_chars(digits, end, code);
        // from_chars skips no blanks and accepts no '+'; stopping before `end` refuses "code:3x",
        // and its error code refuses a number too big for 32 bits. The index is 1 after a minus
        // sign and 0 otherwise, so for "code:-7" the character tested is the 7.
        bool whole = read.ec == std::errc() && read.ptr == end && std::isdigit(digits[*digits == '-']);
        if (whole && code != RequestSymbolList) {
            field = Field{name, code};
            return true;
        }
        error = whole ? "code 1 is the symbol list, not a field"
                      : "code:N needs a whole number N that fits 32 bits";
        return false;
    }
    error = "unknown field \"" + Printable(name) +
            "\" (open, high, low, close, volume, date, adjclose or code:N)";
    return false;
}

std::string ShortestText(double value)
{
    char text[FixedTextSize];
    std::to_chars_result end = ShortestChars(text, value);
    return std::string(text, end.ptr);
}

// Tells, without formatting anything, whether `text` is what ShortestText would give for `value`,
// the number that was read from it. It may say false for a text that is in fact the shortest,
// which merely costs a conversion later.
bool IsShortestText(std::string_view text, double value)
{
    double magnitude = std::fabs(value);
    // The range in which ShortestChars writes no exponent. Written as a negation so that a NaN is
    // turned away as well.
    if (!(magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16))) return false;
    const char* at = text.data();
    const char* end = at + text.size();
    auto digit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
    if (at != end && *at == '-') ++at;
    const char* whole = at;
    while (at != end && digit(*at)) ++at;
    // Needs a digit before the point, and a leading zero must stand alone: "0.5" passes, "05" and
    // ".5" do not.
    if (at == whole || (at - whole > 1 && *whole == '0')) return false;
    const char* point = nullptr;
    if (at != end && *at == '.') {
        point = at++;
        while (at != end && digit(*at)) ++at;
        // Refuses "1." and "1.50", since the shortest form has neither a bare point nor a trailing
        // zero.
        if (at == point + 1 || at[-1] == '0') return false;
    }
    // Anything left over, such as an exponent or a blank, means another form.
    if (at != end) return false;
    // Significant digits: from the first non-zero digit to the last.
    const char* first = whole;
    while (first != end && (*first == '0' || *first == '.')) ++first;
    if (first == end) return true;  // zero
    const char* last = end;
    // In a whole number the trailing zeros only hold places: 600000 has one significant digit.
    // With a point, the last digit is already known not to be zero.
    if (!point)
        while (last[-1] == '0') --last;
    // The point is taken off when it lies inside the span: 12.5 spans 4 characters and has 3
    // digits. In 0.05 the span starts after the point and is 1.
    std::ptrdiff_t digits = last - first - (point && first < point ? 1 : 0);
    // Two different decimals of up to 15 significant digits do not share a double in this range,
    // so no shorter text could stand for the same value.
    return digits <= 15;
}

// Rounds to the finer of the two prices' decimals, which hides binary noise: from 0.1 to 0.3 the
// difference is 0.19999999999999998, shown as "+0.2".
std::string ChangeText(double from, double to)
{
    double change = to - from;
    return SignedFixed(change, std::fabs(change), std::max(Decimals(from), Decimals(to)));
}

std::string PercentText(double from, double to)
{
    if (from == 0.0 || !std::isfinite(from) || !std::isfinite(to)) return "";
    // Dividing by the magnitude keeps the sign that of the movement: from -50 to -40 is "+20.00%".
    // A `from` of zero has no percentage and gave an empty text above.
    double percent = (to - from) / std::fabs(from) * 100.0;
    return SignedFixed(percent, std::fabs(percent), 2) + "%";
}

std::string UtcTimeText(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    milliseconds sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch());
    std::time_t seconds = static_cast<std::time_t>(sinceEpoch.count() / 1000);
    int millis = static_cast<int>(sinceEpoch.count() % 1000);
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder. One
    // millisecond before it gives 0 seconds and -1, corrected to -1 second and 999 milliseconds.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::tm parts{};
    if (const std::tm* utc = std::gmtime(&seconds)) parts = *utc;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  millis);
    return text;
}

// Appends `text` as well-formed UTF-8, with a replacement character for each ill-formed start.
// Utf8Sequence returns at least 1, so the loop moves on whatever the bytes are.
void AppendUtf8(std::string& out, std::string_view text)
{
    std::size_t plain = 0;
    while (plain < text.size() && static_cast<unsigned char>(text[plain]) < 0x80) ++plain;
    out.append(text.data(), plain);
    for (std::size_t at = plain; at < text.size();) {
        bool valid = false;
        std::size_t length = Utf8Sequence(text.substr(at), valid);
        if (valid) {
            out.append(text.data() + at, length);
        } else {
            out += "\xef\xbf\xbd";
        }
        at += length;
    }
}

std::string TableText(const std::vector<Quote>& quotes, const std::vector<Quote>& previous,
                      const std::vector<Field>& fields)
{
    struct Cells {
        std::string symbol, value, change, status;
        std::vector<std::string> fields;
    };
    Cells titles{"SYMBOL", "VALUE", "CHANGE", "STATUS", {}};
    for (const Field& field : fields) {
        std::string title = Printable(field.name);
        for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        titles.fields.push_back(title);
    }
    // The titles are the first row, so they count towards the column widths and are printed by the
    // same loop as the quotes.
    std::vector<Cells> rows{titles};
    for (std::size_t i = 0; i < quotes.size(); ++i) {
        const Quote& quote = quotes[i];
        Cells cells{Printable(quote.symbol), "", "", "", {}};
        if (quote.ok) {
            cells.value = ShortestText(quote.value);
            // Rows are matched by position, so `previous` must list the symbols in the same order.
            // It may be shorter or empty; the change is then blank.
            if (i < previous.size() && previous[i].ok)
                cells.change = ChangeText(previous[i].value, quote.value);
        } else {
            cells.status = Printable(quote.status);
        }
        for (std::size_t f = 0; f < fields.size(); ++f) {
            bool known = f < quote.fields.size() && !std::isnan(quote.fields[f]);
            cells.fields.push_back(known ? ShortestText(quote.fields[f]) : "");
        }
        rows.push_back(cells);
    }
    std::size_t symbolWidth = 0, valueWidth = 0, changeWidth = 0, statusWidth = 0;
    std::vector<std::size_t> fieldWidths(fields.size());
    for (const Cells& cells : rows) {
        symbolWidth = std::max(symbolWidth, cells.symbol.size());
        valueWidth = std::max(valueWidth, cells.value.size());
        changeWidth = std::max(changeWidth, cells.change.size());
        statusWidth = std::max(statusWidth, cells.status.size());
        for (std::size_t f = 0; f < fields.size(); ++f)
            fieldWidths[f] = std::max(fieldWidths[f], cells.fields[f].size());
    }
    std::string text;
    for (const Cells& cells : rows) {
        std::string line = cells.symbol;
        // One run of blanks fills up the symbol's column, adds the gap of two and pushes the value
        // to the right. With widths 6 and 5, "AB" and "1.5" have 6 - 2 + 2 + 5 - 3 = 8 blanks
        // between them.
        line.append(symbolWidth - cells.symbol.size() + 2 + valueWidth - cells.value.size(), ' ');
        line += cells.value;
        line.append(2 + changeWidth - cells.change.size(), ' ');
        line += cells.change;
        line += "  " + cells.status;
        for (std::size_t f = 0; f < fields.size(); ++f) {
            // The status is aligned left, so its padding is owed before the first field and is not
            // needed without fields.
            std::size_t before = f == 0 ? statusWidth - cells.status.size() : 0;
            line.append(before + 2 + fieldWidths[f] - cells.fields[f].size(), ' ');
            line += cells.fields[f];
        }
        // Removes the padding that blank cells leave at the end of a line.
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    return text;
}

// The columns must stay in the order in which AppendCsvRows writes them.
std::string CsvHeader(const std::vector<Field>& fields)
{
    std::string header = "time,symbol,value,status";
    for (const Field& field : fields) {
        header += ',';
        AppendCsvField(header, field.name);
    }
    return header + "\r\n";
}

void AppendCsvRows(std::string& text, const Snapshot& snapshot)
{
    // The time is the same for the whole snapshot, so it is escaped once, with its comma, and
    // copied into the rows.
    std::string time;
    AppendCsvField(time, snapshot.time);
    time += ',';
    // Rows of a number: a time, a symbol and a value.
    text.reserve(text.size() + snapshot.quotes.size() * (time.size() + 32));
    for (const Quote& quote : snapshot.quotes) {
        text += time;
        AppendCsvField(text, quote.symbol);
        text += ',';
        if (quote.ok) {
            // quote.text, when set by ReadSelected, is already in the shortest form, and with just
            // digits, a sign and a point it needs no quoting.
            if (quote.text.empty()) {
                AppendShortest(text, quote.value);
            } else {
                text += quote.text;
            }
            text += ',';
        } else {
            // Leaves the value empty and puts the message in the status column. Both branches
            // write one comma, which keeps the columns aligned.
            text += ',';
            AppendCsvField(text, quote.status);
        }
        for (double field : quote.fields) {
            text += ',';
            if (!std::isnan(field)) AppendShortest(text, field);
        }
        text += "\r\n";
    }
}

// Puts the objects together by hand, which keeps the keys in this order; an nlohmann::json object
// would sort them.
std::string JsonLines(const Snapshot& snapshot, const std::vector<Field>& fields)
{
    std::string text;
    for (const Quote& quote : snapshot.quotes) {
        text += "{\"time\": " + JsonText(snapshot.time) + ", \"symbol\": " + JsonText(quote.symbol);
        if (quote.ok) {
            // The library keeps a decimal point on whole numbers, so 3 is written 3.0 here but 3
            // in the table and the CSV.
            text += ", \"value\": " + nlohmann::json(quote.value).dump() + ", \"status\": null";
        } else {
            text += ", \"value\": null, \"status\": " + JsonText(quote.status);
        }
        for (std::size_t f = 0; f < fields.size(); ++f) {
            // A field missing from a short quote.fields is treated like a NaN, so the objects have
            // the same keys for all quotes.
            bool known = f < quote.fields.size() && !std::isnan(quote.fields[f]);
            text += ", " + JsonText(fields[f].name) + ": " +
                    (known ? nlohmann::json(quote.fields[f]).dump() : "null");
        }
        text += "}\n";
    }
    return text;
}

}  // namespace nvx
