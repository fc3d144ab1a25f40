#include "QuoteFormats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "TextEscape.h"

namespace nvx {

namespace {

// Enough for any double in fixed notation: 309 integer digits, or "0." and
// 324 decimals.
constexpr std::size_t FixedTextSize = 400;
// Past this a price's change would be all zeros anyway.
constexpr int MaxDecimals = 12;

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
    bool zero = digits.find_first_not_of("0.") == std::string::npos;
    if (zero || !std::isfinite(signOf)) return digits;
    return (signOf < 0 ? "-" : "+") + digits;
}

std::string CsvField(std::string_view text)
{
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string JsonText(const std::string& text)
{
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string ShortestText(double value)
{
    // Prices read as prices: 600000 rather than the shorter "6e+05". Only
    // far outside any price's range does the exponent form take over.
    double magnitude = std::fabs(value);
    bool plain = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16);
    char text[FixedTextSize];
    std::to_chars_result end =
        plain ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed)
              : std::to_chars(text, text + sizeof text, value);
    return std::string(text, end.ptr);
}

std::string ChangeText(double from, double to)
{
    double change = to - from;
    return SignedFixed(change, std::fabs(change), std::max(Decimals(from), Decimals(to)));
}

std::string PercentText(double from, double to)
{
    if (from == 0.0 || !std::isfinite(from) || !std::isfinite(to)) return "";
    double percent = (to - from) / std::fabs(from) * 100.0;
    return SignedFixed(percent, std::fabs(percent), 2) + "%";
}

std::string UtcTimeText(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    milliseconds sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch());
    std::time_t seconds = static_cast<std::time_t>(sinceEpoch.count() / 1000);
    int millis = static_cast<int>(sinceEpoch.count() % 1000);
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

std::string TableText(const std::vector<Quote>& quotes, const std::vector<Quote>& previous)
{
    struct Cells {
        std::string symbol, value, change, status;
    };
    std::vector<Cells> rows{{"SYMBOL", "VALUE", "CHANGE", "STATUS"}};
    for (std::size_t i = 0; i < quotes.size(); ++i) {
        const Quote& quote = quotes[i];
        Cells cells{Printable(quote.symbol), "", "", ""};
        if (quote.ok) {
            cells.value = ShortestText(quote.value);
            if (i < previous.size() && previous[i].ok)
                cells.change = ChangeText(previous[i].value, quote.value);
        } else {
            cells.status = Printable(quote.status);
        }
        rows.push_back(cells);
    }
    std::size_t symbolWidth = 0, valueWidth = 0, changeWidth = 0;
    for (const Cells& cells : rows) {
        symbolWidth = std::max(symbolWidth, cells.symbol.size());
        valueWidth = std::max(valueWidth, cells.value.size());
        changeWidth = std::max(changeWidth, cells.change.size());
    }
    std::string text;
    for (const Cells& cells : rows) {
        std::string line = cells.symbol;
        line.append(symbolWidth - cells.symbol.size() + 2 + valueWidth - cells.value.size(), ' ');
        line += cells.value;
        line.append(2 + changeWidth - cells.change.size(), ' ');
        line += cells.change;
        line += "  " + cells.status;
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    return text;
}

std::string CsvHeader()
{
    return "time,symbol,value,status\r\n";
}

std::string CsvRows(const Snapshot& snapshot)
{
    std::string text;
    for (const Quote& quote : snapshot.quotes) {
        text += CsvField(snapshot.time) + "," + CsvField(quote.symbol) + ",";
        text += quote.ok ? ShortestText(quote.value) + "," : "," + CsvField(quote.status);
        text += "\r\n";
    }
    return text;
}

std::string JsonLines(const Snapshot& snapshot)
{
    std::string text;
    for (const Quote& quote : snapshot.quotes) {
        text += "{\"time\": " + JsonText(snapshot.time) + ", \"symbol\": " + JsonText(quote.symbol);
        if (quote.ok) {
            text += ", \"value\": " + nlohmann::json(quote.value).dump() + "}\n";
        } else {
            text += ", \"value\": null, \"status\": " + JsonText(quote.status) + "}\n";
        }
    }
    return text;
}

}  // namespace nvx
