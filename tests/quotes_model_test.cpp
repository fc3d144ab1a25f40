// nvx-quotes' formats and its live view's model, without a provider or a
// terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QuoteFormats.h"
#include "WatchView.h"

namespace {

using namespace nvx;

// Builds a quote that succeeded: the flag is true, and the status and the field values are empty.
// Tests that need field columns wrap it in WithFields.
Quote Value(const std::string& symbol, double value)
{
    return Quote{symbol, true, value, "", "", {}};
}

// Builds a failed quote. Its number is 0.0, so a format that ignored the flag would show a 0 where
// the tests expect an empty cell or null.
Quote Failed(const std::string& symbol, const std::string& status)
{
    return Quote{symbol, false, 0.0, "", status, {}};
}

// Takes the quote by value, so a temporary from Value or Failed can be passed straight in. The
// numbers stand in the order of the Field list used for the titles, and NAN stands for a field
// without a value.
Quote WithFields(Quote quote, std::vector<double> fields)
{
    quote.fields = std::move(fields);
    return quote;
}

// AppendCsvRows adds to the text it is given. Starting from an empty string gives the rows alone,
// without the header, which CsvHeader writes separately.
std::string CsvRows(const Snapshot& snapshot)
{
    std::string text;
    AppendCsvRows(text, snapshot);
    return text;
}

// Joins the spans and drops their styles, so a test of the text doesn't depend on where a line is
// split into spans. StyleOf checks the styles.
std::string Text(const Line& line)
{
    std::string text;
    for (const Span& span : line) text += span.text;
    return text;
}

std::vector<std::string> Texts(const std::vector<Line>& frame)
{
    std::vector<std::string> texts;
    for (const Line& line : frame) texts.push_back(Text(line));
    return texts;
}

// The style of the first span holding `text` in `line`.
Style StyleOf(const Line& line, const std::string& text)
{
    for (const Span& span : line)
        if (span.text.find(text) != std::string::npos) return span.style;
    // ADD_FAILURE marks the test as failed but lets it go on, so a value must still be returned. A
    // caller that expects Style::Plain fails all the same when the text is missing.
    ADD_FAILURE() << "no span holds \"" << text << "\" in \"" << Text(line) << "\"";
    return Style::Plain;
}

// Checks both halves of the promise: the exact text, and that reading it back gives the same
// double. 0.1 + 0.2 needs all 17 digits, because 0.3 would read back as another number.
TEST(QuoteNumbers, ValuesAreTheShortestTextThatReadsBack)
{
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {289.19, "289.19"},   {12.5, "12.5"}, {-3.0, "-3"},    {0.1 + 0.2, "0.30000000000000004"},
        {600000.0, "600000"},  // not the shorter 6e+05
        {0.0001, "0.0001"},   {0.0, "0"},     {1e21, "1e+21"}, {1.5e-7, "1.5e-07"}};
    for (const Case& c : cases) {
        EXPECT_EQ(ShortestText(c.value), c.text) << c.text;
        // Exact equality of doubles is meant here: a tolerance would accept a text that had lost
        // its last digits.
        EXPECT_EQ(std::stod(ShortestText(c.value)), c.value) << c.text;
    }
}

// IsShortestText may answer false for a text that is in fact the shortest, as the 16-digit case
// allows, but a true answer must be right. When it says true, the text and ShortestText's result
// have to be identical.
TEST(QuoteNumbers, AProvidersTextIsKeptOnlyWhenItIsTheShortestText)
{
    struct Case {
        const char* text;
        bool shortest;
    } cases[] = {
        {"123.45", true},        {"-3", true},
        {"0", true},             {"-0", true},
        {"0.5", true},           {"1500", true},
        {"600000", true},        {"0.00001", true},
        {"123456789012345", true},
        {"1234567890123456", false},  // 16 digits: another text may be shorter
        {"0.30000000000000004", false},
        {"123.450", false},      {"0123", false},
        {"00", false},           {"+5", false},
        {".5", false},           {"5.", false},
        {"1e2", false},          {"0.000001", false},  // below 1e-5: an exponent
        {"10000000000000000", false},                 // from 1e16 up: an exponent
        {"-", false},            {"", false},
        {"1.2.3", false},
    };
    for (const Case& c : cases) {
        // strtod gives 0 for "-" and for "", and stops at the second point of "1.2.3" with 1.2.
        // The number therefore can't reveal a malformed text, and IsShortestText has to judge the
        // characters too.
        double value = std::strtod(c.text, nullptr);
        EXPECT_EQ(IsShortestText(c.text, value), c.shortest) << c.text;
        if (c.shortest) {
            EXPECT_EQ(ShortestText(value), c.text);
        }
    }
    // Every text it keeps is the one ShortestText would write.
    std::uint64_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        // A linear congruential step from a fixed start: the unsigned product wraps modulo 2^64,
        // so each run tries the same 20000 texts and a failure can be repeated.
        state = state * 6364136223846793005u + 1442695040888963407u;
        // The top four bits give 0 to 15, so `digits` runs from 1 to 16.
        int digits = 1 + static_cast<int>(state >> 60);
        char text[64];
        // The dividend is below 2^44, about 1.76e13, and `digits` scales it down while `digits %
        // 8` sets the decimals. With 9 the value is below 17593 and has one decimal; with 8 it has
        // none, and no point is written.
        std::snprintf(text, sizeof text, "%.*f", digits % 8,
                      static_cast<double>(state >> 20) / std::pow(10.0, digits));
        double value = std::strtod(text, nullptr);
        if (IsShortestText(text, value)) {
            ASSERT_EQ(ShortestText(value), text);
        }
        // The reverse check: what ShortestText writes must be recognised as shortest. Texts over
        // 16 characters are exempt, since fifteen digits and a point make 16 and longer numbers
        // may be turned down.
        ASSERT_TRUE(IsShortestText(ShortestText(value), value) ||
                    ShortestText(value).size() > 16)
            << ShortestText(value);
    }
}

// The decimals come from the two values' shortest texts, not from their difference. 100 has none
// and 99.999 has three, so the fall is written -0.001. In the last case the values differ beyond
// the decimals printed, so the text is all zeros and carries no sign.
TEST(QuoteNumbers, ChangesHaveTheDecimalsOfTheMorePreciseValue)
{
    struct Case {
        const char* name;
        double from, to;
        const char* change;
    } cases[] = {
        {"a rise of two prices", 289.19, 293.41, "+4.22"},  // 4.220000000000027 as a double
        {"a fall", 12.5, 12.25, "-0.25"},
        {"no change, whole numbers", 10.0, 10.0, "0"},
        {"no change, one decimal", 1.5, 1.5, "0.0"},
        {"the more precise side wins", 100.0, 99.999, "-0.001"},
        {"a change that rounds to zero has no sign", 1.25, 1.2500000000001, "0.000000000000"},
    };
    for (const Case& c : cases) EXPECT_EQ(ChangeText(c.from, c.to), c.change) << c.name;
}

// The divisor is the size of the first value, without its sign. From -10 to -5 the change is +5,
// and 5 / 10 gives +50.00%; dividing by -10 would show a rise as a fall. A first value of zero
// gives an empty text instead of a division by zero.
TEST(QuoteNumbers, PercentsAreOfTheFirstValueWithTwoDecimals)
{
    struct Case {
        const char* name;
        double from, to;
        const char* percent;
    } cases[] = {
        {"a rise", 289.19, 296.81, "+2.63%"},
        {"a fall", 10.0, 9.0, "-10.00%"},
        {"no change", 10.0, 10.0, "0.00%"},
        {"a rise from a negative value", -10.0, -5.0, "+50.00%"},
        {"from zero there is no percent", 0.0, 5.0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(PercentText(c.from, c.to), c.percent) << c.name;
}

TEST(QuoteTimes, AreUtcWithMillisecondsAndAZ)
{
    // The 123999 microseconds are just short of 124 milliseconds. The expected .123 shows that the
    // rest is cut off, not rounded up.
    std::chrono::system_clock::time_point when{std::chrono::seconds(1797591600) +
                                               std::chrono::microseconds(123999)};
    EXPECT_EQ(UtcTimeText(when), "2026-12-18T11:00:00.123Z");
    EXPECT_EQ(UtcTimeText(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

// TableText's second argument holds the quotes to compare with, matched to the rows of the first.
// Column widths follow the longest cell or title: -436.03 has seven characters, so CHANGE grows by
// one. Rows end at their last cell that isn't empty, without trailing blanks.
TEST(QuoteTable, AlignsTheRowsAndShowsChangesAndMessagesAsPrintableText)
{
    std::vector<Quote> first{Value("IBM", 289.19), Value("CSCO", 448.53), Value("X", 1.0)};
    // The message holds an escape sequence that would clear the screen and a byte that is not
    // UTF-8. The table has to show both as visible \x text, or a provider's message could disturb
    // the terminal.
    std::vector<Quote> second{Value("IBM", 293.41), Value("CSCO", 12.5),
                              Failed("X", "closed\x1b[2J\xff")};
    // Without earlier quotes the CHANGE column keeps its title and its place, and its cells stay
    // empty.
    EXPECT_EQ(TableText(first, {}),
              "SYMBOL   VALUE  CHANGE  STATUS\n"
              "IBM     289.19\n"
              "CSCO    448.53\n"
              "X            1\n");
    EXPECT_EQ(TableText(second, first),
              "SYMBOL   VALUE   CHANGE  STATUS\n"
              "IBM     293.41    +4.22\n"
              "CSCO      12.5  -436.03\n"
              "X                        closed\\x1b[2J\\xff\n");
    // After a failed quote there is nothing to compare with.
    EXPECT_EQ(TableText(first, second),
              "SYMBOL   VALUE   CHANGE  STATUS\n"
              "IBM     289.19    -4.22\n"
              "CSCO    448.53  +436.03\n"
              "X            1\n");
}

TEST(QuoteCsv, QuotesFieldsAsRfc4180AndLeavesTheValueOfAFailedQuoteEmpty)
{
    // The first status has a comma, quotes and a line break, each of which makes quoting
    // necessary. The symbol A"B shows that this applies to symbols as well as to statuses, while
    // "plain" stays unquoted.
    Snapshot snapshot{"2026-12-18T11:00:00.123Z",
                      "",
                      {Value("IBM", 289.19), Failed("CSCO", "no quote, \"closed\"\r\nretry"),
                       Failed("A\"B", "plain")}};
    EXPECT_EQ(CsvHeader(), "time,symbol,value,status\r\n");
    // Inside a quoted field a quote is doubled and the CRLF is kept as it is, so one record may
    // span two lines of text. Rows themselves end with CRLF.
    EXPECT_EQ(CsvRows(snapshot),
              "2026-12-18T11:00:00.123Z,IBM,289.19,\r\n"
              "2026-12-18T11:00:00.123Z,CSCO,,\"no quote, \"\"closed\"\"\r\nretry\"\r\n"
              "2026-12-18T11:00:00.123Z,\"A\"\"B\",,plain\r\n");
}

TEST(QuoteJson, WritesOneObjectPerQuoteAndReplacesBytesThatAreNotUtf8)
{
    Snapshot snapshot{"2026-12-18T11:00:00.123Z",
                      "",
                      {Value("IBM", 289.19), Failed("CSCO", "bad \xff\xfe byte, \"quoted\"\n"),
                       Failed("\xc3", "cut")}};
    std::string text = JsonLines(snapshot);
    std::vector<std::string> lines;
    // Splits at each newline byte. The second status contains a newline, which the writer has to
    // escape: a raw one would give four pieces, and the count below would fail.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(text.substr(start, end - start));
    ASSERT_EQ(lines.size(), 3u) << text;
    // Compared as text, not parsed, because the order of the keys and the blanks after the colons
    // and commas are part of what is checked here.
    EXPECT_EQ(lines[0],
              R"({"time": "2026-12-18T11:00:00.123Z", "symbol": "IBM", "value": 289.19, "status": null})");
    nlohmann::json failed = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(failed["time"], "2026-12-18T11:00:00.123Z");
    EXPECT_EQ(failed["symbol"], "CSCO");
    EXPECT_TRUE(failed["value"].is_null());
    // The two stray bytes become two U+FFFD characters, one for each, while the quotes and the
    // newline come back unchanged after parsing.
    EXPECT_EQ(failed["status"], "bad \xef\xbf\xbd\xef\xbf\xbd byte, \"quoted\"\n");
    // A symbol is treated like a status: the lone first byte of a two-byte character becomes
    // U+FFFD.
    EXPECT_EQ(nlohmann::json::parse(lines[2])["symbol"], "\xef\xbf\xbd");
}

// Sends one message through both writers and compares each with the same expected text. Bytes that
// could still begin a character count as one replacement, so E2 82 gives one. A byte that can't
// follow its predecessor starts a new one: 80 can't follow E0, so E0 80 AF gives three.
TEST(QuoteCsv, ReplacesBytesThatAreNotUtf8AsTheJsonDoes)
{
    struct Case {
        const char* name;
        std::string text;
        std::string utf8;
    } cases[] = {
        {"UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88"},
        {"a stray byte each", "bad \xff\xfe byte", "bad \uFFFD\uFFFD byte"},
        {"a character cut short is one", "\xe2\x82 x", "\uFFFD x"},
        {"cut at the end", "end \xf0\x9f\x93", "end \uFFFD"},
        {"a lone continuation byte", "\x80", "\uFFFD"},
        {"an overlong form", "\xc0\xaf", "\uFFFD\uFFFD"},
        {"an overlong three-byte form", "\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},
        {"a surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"a quote after a cut character", "\xc3\"q\"", "\uFFFD\"q\""},
    };
    for (const Case& c : cases) {
        Snapshot snapshot{"t", "", {Failed("S", c.text)}};
        std::string json = nlohmann::json::parse(JsonLines(snapshot))["status"];
        EXPECT_EQ(json, c.utf8) << c.name;
        std::string csv = CsvRows(snapshot);
        // Skips the time "t", the symbol "S" and the empty value, which leaves the status and the
        // end of the row.
        std::string field = csv.substr(std::string("t,S,,").size());
        field.resize(field.size() - 2);  // CRLF
        if (!field.empty() && field[0] == '"') {
            field = field.substr(1, field.size() - 2);
            // Undoes the doubling by erasing one quote of each pair. The ++at steps over the quote
            // that stays; without it, that quote could pair with the next one, and four quotes
            // would shrink to one instead of two.
            for (std::size_t at = 0; (at = field.find("\"\"", at)) != std::string::npos; ++at)
                field.erase(at, 1);
        }
        EXPECT_EQ(field, c.utf8) << c.name;
    }
}

// Names are matched with their case, so "Open" is unknown. A code may be zero or negative but must
// be a plain decimal number that fits 32 bits; 1 is refused because it asks for the symbol list.
// The three kinds of bad code have messages of their own.
TEST(QuoteFields, NamesMapToTheirCodesAndAnyCodeCanBeAsked)
{
    struct Case {
        const char* name;
        bool known;
        std::int32_t code;
        const char* error;
    } cases[] = {
        {"open", true, 3, ""},         {"high", true, 4, ""},
        {"low", true, 5, ""},          {"close", true, 2, ""},
        {"volume", true, 6, ""},       {"date", true, 7, ""},
        {"adjclose", true, 8, ""},     {"code:42", true, 42, ""},
        {"code:-3", true, -3, ""},     {"code:0", true, 0, ""},
        {"code:1", false, 0, "symbol list"},
        {"code:", false, 0, "whole number"},
        {"code:0x10", false, 0, "whole number"},
        {"code:+5", false, 0, "whole number"},
        {"code:99999999999", false, 0, "32 bits"},
        {"Open", false, 0, "unknown field \"Open\""},
        {"", false, 0, "unknown field"},
    };
    for (const Case& c : cases) {
        Field field{"", 0};
        std::string error;
        EXPECT_EQ(FieldNamed(c.name, field, error), c.known) << c.name;
        if (c.known) {
            // The field keeps the whole text it was asked by, "code:42" included, since that text
            // becomes the column's title.
            EXPECT_EQ(field.name, c.name);
            EXPECT_EQ(field.code, c.code) << c.name;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        }
    }
}

// The same fields go through the table, CSV and JSON. An absent value is a blank cell in the
// table, nothing between the commas in CSV and null in JSON. A failed quote can still have field
// values, as XYZ does.
TEST(QuoteFields, AreColumnsAfterTheOthersInEveryFormat)
{
    std::vector<Field> fields{{"open", 3}, {"volume", 6}, {"code:9", 9}};
    Snapshot snapshot{"2026-12-18T11:00:00.123Z",
                      "",
                      {WithFields(Value("IBM", 289.19), {288.5, 1500, NAN}),
                       WithFields(Failed("XYZ", "unknown symbol"), {NAN, NAN, 20240102})}};
    // The table writes the titles in capitals, so "code:9" becomes CODE:9, and STATUS is padded to
    // its longest message because columns follow it. CSV and JSON keep the names as given.
    EXPECT_EQ(TableText(snapshot.quotes, {}, fields),
              "SYMBOL   VALUE  CHANGE  STATUS           OPEN  VOLUME    CODE:9\n"
              "IBM     289.19                          288.5    1500\n"
              "XYZ                     unknown symbol                 20240102\n");
    EXPECT_EQ(CsvHeader(fields), "time,symbol,value,status,open,volume,code:9\r\n");
    // The rows get no field list: their extra columns come from the values in each quote. The
    // header and the rows agree only if both use the same order.
    EXPECT_EQ(CsvRows(snapshot),
              "2026-12-18T11:00:00.123Z,IBM,289.19,,288.5,1500,\r\n"
              "2026-12-18T11:00:00.123Z,XYZ,,unknown symbol,,,20240102\r\n");
    // JSON writes whole numbers with ".0", as in 1500.0, where CSV and the table have 1500.
    EXPECT_EQ(JsonLines(snapshot, fields),
              R"({"time": "2026-12-18T11:00:00.123Z", "symbol": "IBM", "value": 289.19, )"
              R"("status": null, "open": 288.5, "volume": 1500.0, "code:9": null})"
              "\n"
              R"({"time": "2026-12-18T11:00:00.123Z", "symbol": "XYZ", "value": null, )"
              R"("status": "unknown symbol", "open": null, "volume": null, "code:9": 20240102.0})"
              "\n");
}

// Three refreshes of three symbols: a rise, a fall, and one whose last quote
// failed.
WatchView ThreeRefreshes()
{
    WatchView view({"IBM", "INTC", "XFAIL"}, "Nalvex2.dll");
    // Add takes the snapshot and the time to show. The snapshot's own time is left empty, so the
    // time in the header can only come from the second argument.
    view.Add({"", "", {Value("IBM", 289.19), Value("INTC", 12.71), Value("XFAIL", 5.0)}},
             "11:00:00");
    view.Add({"", "", {Value("IBM", 293.41), Value("INTC", 12.82), Value("XFAIL", 5.5)}},
             "11:00:02");
    view.Add({"", "", {Value("IBM", 296.81), Value("INTC", 12.58), Failed("XFAIL", "closed")}},
             "11:00:04");
    return view;
}

TEST(WatchView, ShowsValueChangePercentTrendAndMessagePerRow)
{
    // The arguments are the width, the height, whether UTF-8 may be used and whether changed
    // values flash.
    std::vector<Line> frame = ThreeRefreshes().Frame(80, 8, true, false);
    EXPECT_EQ(Texts(frame),
              (std::vector<std::string>{
                  "nvx-quotes  refreshes 3  last 11:00:04  provider Nalvex2.dll",
                  "SYMBOL   VALUE   CHANGE  TOTAL %  TREND",
                  "IBM     296.81  ▲ +3.40   +2.63%  ▁▅█",
                  "INTC     12.58  ▼ -0.24   -1.02%  ▅█▁",
                  "XFAIL" + std::string(29, ' ') + "▁█" + std::string(38, ' ') + "closed",
                  "",
                  "",
                  "q quit  space pause  r refresh now",
              }));
    EXPECT_EQ(StyleOf(frame[2], "+3.40"), Style::Up);
    EXPECT_EQ(StyleOf(frame[2], "+2.63%"), Style::Up);
    EXPECT_EQ(StyleOf(frame[3], "-0.24"), Style::Down);
    EXPECT_EQ(StyleOf(frame[4], "closed"), Style::Failed);
    // The value itself keeps the plain style while its change is coloured, because flashing is off
    // in this frame.
    EXPECT_EQ(StyleOf(frame[2], "296.81"), Style::Plain);
}

// The flash needs two things: a value that differs from the refresh before, and a caller that asks
// for it with the last argument. FLAT repeats 2.0 and stays plain, and IBM is plain as soon as the
// argument is false.
TEST(WatchView, FlashesOnlyTheValuesThatChanged)
{
    WatchView view({"IBM", "FLAT"}, "p");
    view.Add({"", "", {Value("IBM", 1.0), Value("FLAT", 2.0)}}, "");
    view.Add({"", "", {Value("IBM", 1.5), Value("FLAT", 2.0)}}, "");
    std::vector<Line> flashing = view.Frame(80, 6, true, true);
    EXPECT_EQ(StyleOf(flashing[2], "1.5"), Style::Flash);
    EXPECT_EQ(StyleOf(flashing[3], "2"), Style::Plain);
    EXPECT_EQ(StyleOf(view.Frame(80, 6, true, false)[2], "1.5"), Style::Plain);
}

TEST(WatchView, UsesAsciiWhenTheTerminalIsNotUtf8)
{
    std::vector<Line> frame = ThreeRefreshes().Frame(80, 8, false, false);
    EXPECT_EQ(Text(frame[2]), "IBM     296.81  ^ +3.40   +2.63%  .+@");
    EXPECT_EQ(Text(frame[3]), "INTC     12.58  v -0.24   -1.02%  +@.");
    // The characters are read as unsigned. With a signed char, the bytes of a UTF-8 character
    // would be negative and pass the comparison with 0x80.
    for (const Line& line : frame)
        for (unsigned char c : Text(line)) EXPECT_LT(c, 0x80) << Text(line);
}

TEST(WatchView, ScalesTheTrendBetweenItsLowestAndHighestAndLeavesFailedRefreshesBlank)
{
    // A flat line has a range of zero and so no scale, and sits at the lowest level. With a limit
    // of two values, 1000 is dropped and 1 and 2 take the two ends; had it still counted, both
    // would be at the bottom.
    struct Case {
        const char* name;
        std::vector<double> values;  // NaN: the quote failed
        std::size_t historyLimit;
        const char* trend;
    } cases[] = {
        {"a climb over all eight levels", {0, 1, 2, 3, 4, 5, 6, 7}, 100, "▁▂▃▄▅▆▇█"},
        {"a flat line sits at the bottom", {3, 3, 3}, 100, "▁▁▁"},
        {"a failed refresh is a gap", {1, NAN, 2}, 100, "▁ █"},
        {"only the values kept set the scale", {1000, 1, 2}, 2, "▁█"},
    };
    for (const Case& c : cases) {
        WatchView view({"S"}, "p", c.historyLimit);
        for (double value : c.values)
            view.Add({"", "", {std::isnan(value) ? Failed("S", "x") : Value("S", value)}}, "");
        std::string row = Text(view.Frame(200, 4, true, false)[2]);
        // The trend is the row's last cell, so it starts after the last pair of blanks. The single
        // blank that a failed refresh leaves inside it doesn't match.
        EXPECT_EQ(row.substr(row.rfind("  ") + 2), c.trend) << c.name << ": " << row;
    }
}

TEST(WatchView, GivesTheTrendTheWidthLeftAndAMessageUpToHalfOfIt)
{
    WatchView view({"IBM", "BAD"}, "p", 50);
    // Sixty refreshes against a history of 50, so the widest window can show that the history
    // limits the trend. The 40-letter message is long enough to claim its full half at width 60.
    for (int i = 0; i < 60; ++i)
        view.Add({"", "", {Value("IBM", i), Failed("BAD", std::string(40, 'm'))}}, "");
    struct Case {
        int width, trend;
    } cases[] = {
        {20, 0},    // the fixed columns do not fit: cut at the edge
        {60, 14},   // 32 fixed columns; half of the 28 left for the message
        {200, 50},  // no wider than the history kept
    };
    for (const Case& c : cases) {
        EXPECT_EQ(view.LayoutFor(c.width).trend, c.trend) << c.width;
        // Columns counts screen columns. The number of bytes would be too large here, since a
        // trend character takes three bytes in UTF-8.
        for (const Line& line : view.Frame(c.width, 5, true, false))
            EXPECT_LE(Columns(line), c.width) << c.width << ": " << Text(line);
    }
    WatchView healthy({"IBM"}, "p", 50);
    for (int i = 0; i < 60; ++i) healthy.Add({"", "", {Value("IBM", i)}}, "");
    // Without a message the trend gets everything the fixed columns leave. They are 6, 5, 6 and 7
    // wide, the widths of their titles, with four gaps of two: 32 in all, so 28 of the 60 remain.
    EXPECT_EQ(healthy.LayoutFor(60).trend, 60 - (6 + 5 + 6 + 7 + 4 * 2));
}

// Tries widths and heights down to zero. A frame has exactly as many lines as the window is high,
// except at width zero, where it has none. Flashing and UTF-8 are both on.
TEST(WatchView, FillsEverySizeExactlyAndNeverPastItsWidth)
{
    WatchView view = ThreeRefreshes();
    for (int width = 0; width <= 90; ++width) {
        for (int height = 0; height <= 9; ++height) {
            std::vector<Line> frame = view.Frame(width, height, true, true);
            ASSERT_EQ(frame.size(), static_cast<std::size_t>(width > 0 ? height : 0))
                << width << "x" << height;
            for (const Line& line : frame)
                ASSERT_LE(Columns(line), width) << width << "x" << height << ": " << Text(line);
        }
    }
}

// Header, titles and footer take three of the five lines, which leaves two for three symbols. The
// last of those two is given up for the count, so one symbol is shown and two are reported.
TEST(WatchView, SaysHowManyRowsDoNotFit)
{
    std::vector<Line> frame = ThreeRefreshes().Frame(80, 5, true, false);
    EXPECT_EQ(Text(frame[2]), "IBM     296.81  ▲ +3.40   +2.63%  ▁▅█");
    EXPECT_EQ(Text(frame[3]), "+2 more symbols: make the window taller");
    EXPECT_EQ(Text(frame[4]), "q quit  space pause  r refresh now");
}

TEST(WatchView, HeaderShowsPauseAndAFailedRefreshAndTheFooterTheResumeKey)
{
    WatchView view({"IBM"}, "tests/Nalvex2.dll");
    // Before the first refresh there is no time to show, and the header has a dash in its place.
    EXPECT_EQ(Text(view.Frame(80, 3, true, false)[0]),
              "nvx-quotes  refreshes 0  last -  provider tests/Nalvex2.dll");
    // Here the refresh failed while its quote succeeded, so the error belongs to the header and
    // not to a row. Its newline is expected as the two characters \n, because a real one would
    // break the line in two.
    view.Add({"", "list refused\n", {Value("IBM", 1.0)}}, "09:30:00");
    view.SetPaused(true);
    std::vector<Line> frame = view.Frame(120, 4, true, false);
    EXPECT_EQ(Text(frame[0]),
              "nvx-quotes  refreshes 1  last 09:30:00  PAUSED  provider tests/Nalvex2.dll"
              "  refresh failed: list refused\\n");
    EXPECT_EQ(StyleOf(frame[0], "refresh failed"), Style::Failed);
    EXPECT_EQ(Text(frame[3]), "q quit  space resume  r refresh now");
}

// Follows one refresh while it is under way: SetQuote fills single rows as quotes arrive,
// SetPending names the call being waited for, and FinishRefresh ends it. The counter stays at 0
// until that last step, even though IBM's value is already shown.
TEST(WatchView, MarksRowsThatWaitAndCallsThatAreSlowWithTheirAge)
{
    WatchView view({"IBM", "HANG", "CSCO"}, "p");
    for (bool utf8 : {true, false}) {
        std::vector<Line> first = view.Frame(80, 6, utf8, false);
        for (int row = 2; row <= 4; ++row)
            EXPECT_NE(Text(first[row]).find(utf8 ? "…" : "..."), std::string::npos)
                << Text(first[row]);
    }
    view.SetQuote(0, Value("IBM", 289.19));
    // A PendingCall holds the kind of call, the row it belongs to and its age in seconds. A slow
    // quote shows its age in its own row, and a slow refresh in the header. The age stays in
    // seconds, so 125 is not turned into minutes.
    struct Case {
        PendingCall call;
        const char* hang;    // the end of HANG's row
        const char* header;  // in the header, or ""
    } cases[] = {
        {{PendingCall::Quote, 1, 0}, "…", ""},  // not slow yet
        {{PendingCall::Quote, 1, 3}, "… 3s", ""},
        {{PendingCall::Quote, 1, 125}, "… 125s", ""},
        {{PendingCall::Refresh, 0, 2}, "…", "refresh … 2s"},
    };
    for (const Case& c : cases) {
        view.SetPending(c.call);
        std::vector<Line> frame = view.Frame(80, 6, true, false);
        std::string hang = Text(frame[3]);
        // Drops the padding after the last visible character, so the comparison below can look at
        // the end of the row. The first case then also proves that no age follows the ellipsis.
        hang.erase(hang.find_last_not_of(' ') + 1);
        EXPECT_EQ(hang.substr(hang.size() - std::string(c.hang).size()), c.hang) << hang;
        EXPECT_NE(Text(frame[0]).find(c.header), std::string::npos) << Text(frame[0]);
        EXPECT_NE(Text(frame[2]).find("289.19"), std::string::npos) << Text(frame[2]);
        EXPECT_NE(Text(frame[4]).find("…"), std::string::npos) << Text(frame[4]);
        EXPECT_NE(Text(frame[0]).find("refreshes 0"), std::string::npos);
    }
    view.FinishRefresh("", "11:00:00");
    EXPECT_NE(Text(view.Frame(80, 6, true, false)[0]).find("refreshes 1"), std::string::npos);
}

// With the fields the fixed part is 34 columns of cells and six gaps of two, 46 in all, which fits
// 60 but not 40. In the narrow window both fields go and the trend keeps its place. The NAN volume
// leaves a blank cell.
TEST(WatchView, ShowsTheFieldsAsColumnsWhenTheyFit)
{
    WatchView view({"IBM"}, "p", 1000, {{"open", 3}, {"volume", 6}});
    view.Add({"", "", {WithFields(Value("IBM", 2.25), {3.25, NAN})}}, "");
    struct Case {
        int width;
        const char* titles;
        const char* row;
    } cases[] = {
        {60, "SYMBOL  VALUE  CHANGE  TOTAL %  OPEN  VOLUME  TREND", "IBM      2.25            0.00%  3.25          ▁"},
        {40, "SYMBOL  VALUE  CHANGE  TOTAL %  TREND", "IBM      2.25            0.00%  ▁"},
    };
    for (const Case& c : cases) {
        std::vector<Line> frame = view.Frame(c.width, 4, true, false);
        EXPECT_EQ(Text(frame[1]), c.titles) << c.width;
        EXPECT_EQ(Text(frame[2]), c.row) << c.width;
    }
}

TEST(WatchView, KeepsOnlyTheHistoryItIsGiven)
{
    WatchView view({"S"}, "p", 10);
    for (int i = 1; i <= 25; ++i) view.Add({"", "", {Value("S", i)}}, "");
    std::string row = Text(view.Frame(200, 4, false, false)[2]);
    // The values kept are 16 to 25, spread over eight levels and rounded to the nearest. 17 gives
    // 1/9 * 7 = 0.78, level 1 or ":"; 18 gives 1.56 and 19 gives 2.33, both level 2, hence the
    // double "-".
    EXPECT_EQ(row.substr(row.rfind("  ") + 2), ".:--=+**#@");
    // The percent is still of the very first value.
    EXPECT_NE(row.find("+2400.00%"), std::string::npos) << row;
}

}  // namespace
