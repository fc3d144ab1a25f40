// One snapshot of quotes, and how nvx-quotes writes it: a table for a
// person, CSV and JSON Lines for a script.
#ifndef NVX_TOOLS_QUOTE_FORMATS_H
#define NVX_TOOLS_QUOTE_FORMATS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TextEscape.h"

namespace nvx {

// A number asked of the provider for every symbol beside its value: the
// name the user gave (a column's header, a JSON key) and its request code.
struct Field {
    std::string name;
    std::int32_t code;
};

// The field `name` asks for: open, high, low, close, volume, date, adjclose,
// or code:N for any code but the symbol list's; false, with `error` saying
// why, for any other name.
bool FieldNamed(const std::string& name, Field& field, std::string& error);

struct Quote {
    std::string symbol;
    // True when the provider answered with a finite number, `value`;
    // otherwise `status` says why not.
    bool ok = false;
    double value = 0.0;
    // The value as the provider wrote it, when that is its ShortestText
    // already (it usually is): finding it again costs more than the call.
    std::string text;
    std::string status;
    // One per field asked, in order; NaN where the call failed or its reply
    // did not start with a finite number.
    std::vector<double> fields;
};

// A refresh and one quote per symbol, all stamped with the time it started.
struct Snapshot {
    std::string time;            // UtcTimeText
    std::string refreshFailure;  // the provider's message when the refresh failed
    std::vector<Quote> quotes;
};

// The shortest text that reads back as the same double ("289.19", "12.5"),
// without an exponent unless the value is below 1e-5 or from 1e16 up.
std::string ShortestText(double value);

// Whether `text`, which reads as `value`, is what ShortestText(value) gives:
// plain decimal, no sign but a minus, no zero that it could do without, at
// most 15 significant digits (no two such texts read as the same double).
bool IsShortestText(std::string_view text, double value);

// The change from `from` to `to` with as many decimals as the more precise
// of the two has ("+4.22", "-0.5", "0.00"), so that a difference of two
// prices does not print as "4.220000000000027".
std::string ChangeText(double from, double to);

// The change from `from` to `to` in percent of `from`, two decimals and a
// sign ("+1.46%"); empty when `from` is zero.
std::string PercentText(double from, double to);

// ISO 8601 in UTC with milliseconds: "2026-12-18T11:00:00.123Z".
std::string UtcTimeText(std::chrono::system_clock::time_point when);

// Appends `text` with each ill-formed UTF-8 sequence (its longest start
// that could still have become a character) replaced by U+FFFD, as the
// JSON writer does: a data file's reader may insist on UTF-8.
void AppendUtf8(std::string& out, std::string_view text);

// The table of one snapshot: a header and one aligned row per quote, with
// the change since `previous` (the snapshot before, or empty), and a column
// per field after the others.
std::string TableText(const std::vector<Quote>& quotes, const std::vector<Quote>& previous,
                      const std::vector<Field>& fields = {});

// RFC 4180: the header line, then one row per quote; lines end in CRLF.
// Fields come after the status, headed by their names, empty where NaN.
std::string CsvHeader(const std::vector<Field>& fields = {});
void AppendCsvRows(std::string& text, const Snapshot& snapshot);

// JSON Lines, one object per quote, every object with the same keys:
// {"time": "...", "symbol": "IBM", "value": 289.19, "status": null}, or
// "value": null and a "status" for a failed quote; then one key per field,
// a number or null. Text that is not UTF-8 is written with U+FFFD in place
// of its bad bytes.
std::string JsonLines(const Snapshot& snapshot, const std::vector<Field>& fields = {});

}  // namespace nvx

#endif
