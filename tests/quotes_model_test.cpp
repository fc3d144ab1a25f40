// nvx-quotes' formats and its live view's model, without a provider or a
// terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QuoteFormats.h"
#include "WatchView.h"

namespace {

using namespace nvx;

Quote Value(const std::string& symbol, double value)
{
    return Quote{symbol, true, value, ""};
}

Quote Failed(const std::string& symbol, const std::string& status)
{
    return Quote{symbol, false, 0.0, status};
}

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
    ADD_FAILURE() << "no span holds \"" << text << "\" in \"" << Text(line) << "\"";
    return Style::Plain;
}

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
        EXPECT_EQ(std::stod(ShortestText(c.value)), c.value) << c.text;
    }
}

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
    std::chrono::system_clock::time_point when{std::chrono::seconds(1797591600) +
                                               std::chrono::microseconds(123999)};
    EXPECT_EQ(UtcTimeText(when), "2026-12-18T11:00:00.123Z");
    EXPECT_EQ(UtcTimeText(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(QuoteTable, AlignsTheRowsAndShowsChangesAndMessagesAsPrintableText)
{
    std::vector<Quote> first{Value("IBM", 289.19), Value("CSCO", 448.53), Value("X", 1.0)};
    std::vector<Quote> second{Value("IBM", 293.41), Value("CSCO", 12.5),
                              Failed("X", "closed\x1b[2J\xff")};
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
    Snapshot snapshot{"2026-12-18T11:00:00.123Z",
                      "",
                      {Value("IBM", 289.19), Failed("CSCO", "no quote, \"closed\"\r\nretry"),
                       Failed("A\"B", "plain")}};
    EXPECT_EQ(CsvHeader(), "time,symbol,value,status\r\n");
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
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(text.substr(start, end - start));
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0],
              R"({"time": "2026-12-18T11:00:00.123Z", "symbol": "IBM", "value": 289.19})");
    nlohmann::json failed = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(failed["time"], "2026-12-18T11:00:00.123Z");
    EXPECT_EQ(failed["symbol"], "CSCO");
    EXPECT_TRUE(failed["value"].is_null());
    EXPECT_EQ(failed["status"], "bad \xef\xbf\xbd\xef\xbf\xbd byte, \"quoted\"\n");
    EXPECT_EQ(nlohmann::json::parse(lines[2])["symbol"], "\xef\xbf\xbd");
}

// Three refreshes of three symbols: a rise, a fall, and one whose last quote
// failed.
WatchView ThreeRefreshes()
{
    WatchView view({"IBM", "INTC", "XFAIL"}, "Nalvex2.dll");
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
    EXPECT_EQ(StyleOf(frame[2], "296.81"), Style::Plain);
}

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
    for (const Line& line : frame)
        for (unsigned char c : Text(line)) EXPECT_LT(c, 0x80) << Text(line);
}

TEST(WatchView, ScalesTheTrendBetweenItsLowestAndHighestAndLeavesFailedRefreshesBlank)
{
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
        EXPECT_EQ(row.substr(row.rfind("  ") + 2), c.trend) << c.name << ": " << row;
    }
}

TEST(WatchView, GivesTheTrendTheWidthLeftAndAMessageUpToHalfOfIt)
{
    WatchView view({"IBM", "BAD"}, "p", 50);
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
        for (const Line& line : view.Frame(c.width, 5, true, false))
            EXPECT_LE(Columns(line), c.width) << c.width << ": " << Text(line);
    }
    WatchView healthy({"IBM"}, "p", 50);
    for (int i = 0; i < 60; ++i) healthy.Add({"", "", {Value("IBM", i)}}, "");
    EXPECT_EQ(healthy.LayoutFor(60).trend, 60 - (6 + 5 + 6 + 7 + 4 * 2));
}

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
    EXPECT_EQ(Text(view.Frame(80, 3, true, false)[0]),
              "nvx-quotes  refreshes 0  last -  provider tests/Nalvex2.dll");
    view.Add({"", "list refused\n", {Value("IBM", 1.0)}}, "09:30:00");
    view.SetPaused(true);
    std::vector<Line> frame = view.Frame(120, 4, true, false);
    EXPECT_EQ(Text(frame[0]),
              "nvx-quotes  refreshes 1  last 09:30:00  PAUSED  provider tests/Nalvex2.dll"
              "  refresh failed: list refused\\n");
    EXPECT_EQ(StyleOf(frame[0], "refresh failed"), Style::Failed);
    EXPECT_EQ(Text(frame[3]), "q quit  space resume  r refresh now");
}

TEST(WatchView, KeepsOnlyTheHistoryItIsGiven)
{
    WatchView view({"S"}, "p", 10);
    for (int i = 1; i <= 25; ++i) view.Add({"", "", {Value("S", i)}}, "");
    std::string row = Text(view.Frame(200, 4, false, false)[2]);
    EXPECT_EQ(row.substr(row.rfind("  ") + 2), ".:--=+**#@");
    // The percent is still of the very first value.
    EXPECT_NE(row.find("+2400.00%"), std::string::npos) << row;
}

}  // namespace
