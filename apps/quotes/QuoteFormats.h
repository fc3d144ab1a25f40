// One snapshot of quotes, and how nvx-quotes writes it: a table for a
// person, CSV and JSON Lines for a script.
#ifndef NVX_TOOLS_QUOTE_FORMATS_H
#define NVX_TOOLS_QUOTE_FORMATS_H

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "TextEscape.h"

namespace nvx {

struct Quote {
    std::string symbol;
    // True when the provider answered with a finite number, `value`;
    // otherwise `status` says why not.
    bool ok = false;
    double value = 0.0;
    std::string status;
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

// The change from `from` to `to` with as many decimals as the more precise
// of the two has ("+4.22", "-0.5", "0.00"), so that a difference of two
// prices does not print as "4.220000000000027".
std::string ChangeText(double from, double to);

// The change from `from` to `to` in percent of `from`, two decimals and a
// sign ("+1.46%"); empty when `from` is zero.
std::string PercentText(double from, double to);

// ISO 8601 in UTC with milliseconds: "2026-12-18T11:00:00.123Z".
std::string UtcTimeText(std::chrono::system_clock::time_point when);

// The table of one snapshot: a header and one aligned row per quote, with
// the change since `previous` (the snapshot before, or empty).
std::string TableText(const std::vector<Quote>& quotes, const std::vector<Quote>& previous);

// RFC 4180: the header line, then one row per quote; lines end in CRLF.
std::string CsvHeader();
std::string CsvRows(const Snapshot& snapshot);

// JSON Lines, one object per quote: {"time": "...", "symbol": "IBM",
// "value": 289.19}, or "value": null and a "status" for a failed quote.
// Text that is not UTF-8 is written with U+FFFD in place of its bad bytes.
std::string JsonLines(const Snapshot& snapshot);

}  // namespace nvx

#endif
