// The history provider as its users run it (see harness.h), natively and
// under Wine: called through the probe on small files, under NVXMain,
// under the checker, and recorded and replayed.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "PriceHistory.h"
#include "harness.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// The sample set docs/history.md shows: two symbols on different calendars
// (CSCO does not trade on 2024-01-03, IBM not on 2024-01-09), a weekend gap,
// and a missing value (IBM's high on 2024-01-04).
const Files SampleSet = {
    {"IBM.csv",
     "Date,Open,High,Low,Close,Adj Close,Volume\n"
     "2024-01-02,160.5,162.25,159.75,161.5,158.1,4213587\n"
     "2024-01-03,161.5,163,160.5,162.75,159.33,3902114\n"
     "2024-01-04,162.75,null,161,161.25,157.86,4107765\n"
     "2024-01-05,161.25,162.5,160,162,158.59,3811209\n"
     "2024-01-08,162,164.5,161.75,164.25,160.8,4530981\n"},
    {"CSCO.csv",
     "Date,Open,High,Low,Close,Adj Close,Volume\n"
     "2024-01-02,48.25,48.75,47.9,48.5,47.2,18034561\n"
     "2024-01-04,48.5,49.1,48.2,48.9,47.59,17522318\n"
     "2024-01-05,48.9,49.4,48.6,49.25,47.93,16943207\n"
     "2024-01-08,49.25,49.8,49,49.6,48.27,17120874\n"
     "2024-01-09,49.6,50.1,49.3,49.85,48.51,19277412\n"},
};

fs::path HistoryProvider()
{
    return platform.build / "history" / "Nalvex2.dll";
}

fs::path ProbeProgram()
{
    return platform.build / "tests" / "providers" / ("provider_probe" + platform.exeSuffix);
}

void WriteFiles(const fs::path& directory, const Files& files)
{
    fs::create_directories(directory);
    for (const auto& file : files)
        std::ofstream(directory / file.first, std::ios::binary) << file.second;
}

// A directory holding `program`, the history provider as Nalvex2.dll and
// `files` in data/, which the environment names (relatively, so that it
// reads the same under Wine).
fs::path WithData(const fs::path& program, const Files& files, const std::string& leaf)
{
    fs::path directory = Beside(program, HistoryProvider(), leaf);
    WriteFiles(directory / "data", files);
    return directory;
}

std::vector<std::string> DataEnv(const std::string& start = "")
{
    std::vector<std::string> env{"NVX_HISTORY_DIR=data"};
    if (!start.empty()) env.push_back("NVX_HISTORY_START=" + start);
    return env;
}

// The probe's calls, "CODE INPUT" each, and its lines back: "RESULT REPLY".
Outcome Probe(const fs::path& directory, const std::vector<std::string>& env,
              const std::vector<std::pair<int, std::string>>& calls)
{
    std::vector<std::string> args;
    for (const auto& call : calls) {
        args.push_back(std::to_string(call.first));
        args.push_back(call.second);
    }
    return RunProgram(directory / ProbeProgram().filename(), directory, env, args);
}

std::string ListOf(const std::vector<std::string>& symbols)
{
    std::string list;
    for (const std::string& symbol : symbols) list += symbol + "+";
    return list;
}

// The file shapes people's exports come in, each in a file of its own
// (Snn.csv, nn its row), all listed together. Each row says what the first
// refresh gives for the date, close, open, high, low, volume and adjusted
// close (codes 7, 2 to 6, 8), and the date after each of three refreshes;
// or, for a file that cannot be read, the one reply every call gets.
struct Shape {
    const char* name;
    const char* text;
    const char* fields;  // "RESULT REPLY|..." for codes 7, 2, 3, 4, 5, 6, 8
    const char* dates;   // code 7 after refreshes 1, 2, 3
    const char* error;   // instead: every call's reply
};

const Shape Shapes[] = {
    {"the usual export, LF",
     "Date,Open,High,Low,Close,Adj Close,Volume\n"
     "2024-01-02,10,11,9,10.5,10.25,1000\n"
     "2024-01-03,10.5,12,10,11,10.75,2000\n",
     "0 20240102|0 10.5|0 10|0 11|0 9|0 1000|0 10.25",
     "0 20240102|0 20240103|1 20240103 end of history", nullptr},
    {"any order, any case, other columns, CRLF",
     "volume,CLOSE,Symbol,date,adj close,HIGH,low,Open\r\n"
     "1000,10.5,X,2024-01-02,10.25,11,9,10\r\n"
     "2000,11,X,2024-01-03,10.75,12,10,10.5\r\n",
     "0 20240102|0 10.5|0 10|0 11|0 9|0 1000|0 10.25",
     "0 20240102|0 20240103|1 20240103 end of history", nullptr},
    {"byte order mark, blank lines, no final line break",
     "\xEF\xBB\xBF"
     "Date,Close\n\n2024-01-02,10.5\n\r\n  \n2024-01-03,11",
     "0 20240102|0 10.5|1 S03.csv has no Open column|1 S03.csv has no High column"
     "|1 S03.csv has no Low column|1 S03.csv has no Volume column"
     "|1 S03.csv has no Adj Close column",
     "0 20240102|0 20240103|1 20240103 end of history", nullptr},
    {"CRLF to the last line, which ends in CR alone",
     "Date,Close\r\n2024-01-02,10.5\r\n2024-01-03,11\r",
     "0 20240102|0 10.5|1 S04.csv has no Open column|1 S04.csv has no High column"
     "|1 S04.csv has no Low column|1 S04.csv has no Volume column"
     "|1 S04.csv has no Adj Close column",
     "0 20240102|0 20240103|1 20240103 end of history", nullptr},
    {"quoted fields, a comma, a quote and a line break inside one",
     "\"Date\",\"Close\",\"Note\"\n"
     "\"2024-01-02\",\" 10.5 \",\"a, \"\"b\"\"\nc\"\n"
     "2024-01-03,11,\n",
     "0 20240102|0 10.5|1 S05.csv has no Open column|1 S05.csv has no High column"
     "|1 S05.csv has no Low column|1 S05.csv has no Volume column"
     "|1 S05.csv has no Adj Close column",
     "0 20240102|0 20240103|1 20240103 end of history", nullptr},
    {"null and empty cells are missing values",
     "Date,Open,High,Low,Close,Adj Close,Volume\n"
     "2024-01-02,null,,NULL, ,\"\",null\n"
     "2024-01-03,1,2,3,4,5,6\n",
     "0 20240102|1 no close on 2024-01-02|1 no open on 2024-01-02|1 no high on 2024-01-02"
     "|1 no low on 2024-01-02|1 no volume on 2024-01-02|1 no adjusted close on 2024-01-02",
     "0 20240102|0 20240103|1 20240103 end of history", nullptr},
    {"rows out of order are sorted", "Date,Close\n2024-01-04,3\n2024-01-02,1\n2024-01-03,2\n",
     "0 20240102|0 1|1 S07.csv has no Open column|1 S07.csv has no High column"
     "|1 S07.csv has no Low column|1 S07.csv has no Volume column"
     "|1 S07.csv has no Adj Close column",
     "0 20240102|0 20240103|0 20240104", nullptr},
    {"a date given twice keeps its last row",
     "Date,Close\n2024-01-02,1\n2024-01-03,2\n2024-01-02,3\n",
     "0 20240102|0 3|1 S08.csv has no Open column|1 S08.csv has no High column"
     "|1 S08.csv has no Low column|1 S08.csv has no Volume column"
     "|1 S08.csv has no Adj Close column",
     "0 20240102|0 20240103|1 20240103 end of history", nullptr},
    {"numbers in the shortest text that reads back exactly",
     "Date,Open,High,Low,Close,Adj Close,Volume\n"
     "2024-01-02,0.1,1e-5,-2.50,100.000,0.30000000000000004,123456789012\n",
     "0 20240102|0 100|0 0.1|0 1e-05|0 -2.5|0 123456789012|0 0.30000000000000004",
     "0 20240102|1 20240102 end of history|1 20240102 end of history", nullptr},
    {"no Close column", "Date,Open\n2024-01-02,1\n", nullptr, nullptr,
     "S10.csv:1: no Close column in the header"},
    {"no Date column", "Close\n1\n", nullptr, nullptr, "S11.csv:1: no Date column in the header"},
    {"two columns of one name", "Date,Close,close\n2024-01-02,1,2\n", nullptr, nullptr,
     "S12.csv:1: two columns named close"},
    {"a value that is no number names its line", "Date,Close\n2024-01-02,1\n\n2024-01-03,1.2.3\n",
     nullptr, nullptr, "S13.csv:4: Close is not a number"},
    {"a day that does not exist", "Date,Close\n2024-02-30,1\n", nullptr, nullptr,
     "S14.csv:2: the date is not a day written YYYY-MM-DD"},
    {"a row longer than the header", "Date,Close\n2024-01-02,1\n2024-01-03,1,2\n", nullptr, nullptr,
     "S15.csv:3: 3 fields where the header has 2"},
    {"a quoted field that never ends", "Date,Close\n2024-01-02,\"1\n2024-01-03,2\n", nullptr,
     nullptr, "S16.csv:2: a quoted field that never ends"},
    {"lines counted across a quoted line break",
     "Date,Close,Note\n2024-01-02,1,\"a\nb\"\n2024-01-03,x,\n", nullptr, nullptr,
     "S17.csv:4: Close is not a number"},
    {"text after a closing quote", "Date,Close\n2024-01-02,\"1\"2\n", nullptr, nullptr,
     "S18.csv:2: text after a quoted field"},
    {"a quote inside an unquoted field", "Date,Close\n2024-01-02,1\"2\"\n", nullptr, nullptr,
     "S19.csv:2: a quote inside an unquoted field"},
    {"an infinite value", "Date,Close\n2024-01-02,inf\n", nullptr, nullptr,
     "S20.csv:2: Close is not a number"},
    {"an empty file", "", nullptr, nullptr, "S21.csv: no header line"},
    {"a header and no rows", "Date,Close\r\n\r\n", nullptr, nullptr,
     "S22.csv: no rows after the header"},
};

std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = text.find('|', start);
        parts.push_back(text.substr(start, bar - start));
        if (bar == std::string::npos) return parts;
        start = bar + 1;
    }
}

TEST(HistoryProvider, ReadsTheShapesOfFilesPeopleHave)
{
    Files files;
    std::vector<std::string> symbols;
    for (std::size_t i = 0; i < sizeof Shapes / sizeof Shapes[0]; ++i) {
        char symbol[8];
        std::snprintf(symbol, sizeof symbol, "S%02zu", i + 1);
        symbols.push_back(symbol);
        files.push_back({symbols.back() + ".csv", Shapes[i].text});
    }
    const int codes[] = {7, 2, 3, 4, 5, 6, 8};
    std::vector<std::pair<int, std::string>> calls{{1, ListOf(symbols)}};
    for (const std::string& symbol : symbols)
        for (int code : codes) calls.push_back({code, symbol});
    for (int refresh = 0; refresh < 2; ++refresh) {
        calls.push_back({1, ListOf(symbols)});
        for (const std::string& symbol : symbols) calls.push_back({7, symbol});
    }
    Outcome run = Probe(WithData(ProbeProgram(), files, "shapes"), DataEnv(), calls);
    ASSERT_EQ(run.status, 0) << Joined(run.err);
    ASSERT_EQ(run.out.size(), calls.size()) << Joined(run.out);

    // The first file that cannot be read is what the refresh says.
    EXPECT_EQ(run.out[0], "1 S10.csv:1: no Close column in the header");
    // The refreshes' replies stand before their calls.
    const std::size_t count = symbols.size(), fieldsAt = 1, datesAt = fieldsAt + count * 7;
    for (std::size_t i = 0; i < count; ++i) {
        const Shape& shape = Shapes[i];
        SCOPED_TRACE(shape.name);
        std::vector<std::string> fields(run.out.begin() + fieldsAt + i * 7,
                                        run.out.begin() + fieldsAt + i * 7 + 7);
        std::vector<std::string> dates{fields[0], run.out[datesAt + 1 + i],
                                       run.out[datesAt + 2 + count + i]};
        if (shape.error) {
            for (const std::string& reply : fields)
                EXPECT_EQ(reply, std::string("1 ") + shape.error);
            for (const std::string& reply : dates)
                EXPECT_EQ(reply, std::string("1 ") + shape.error);
            continue;
        }
        EXPECT_EQ(fields, Split(shape.fields));
        EXPECT_EQ(dates, Split(shape.dates));
    }
    // Said once, however often the file's symbol is listed and quoted.
    EXPECT_EQ(Joined(run.err),
              "history: S08.csv: 1 row replaced by a later row of the same date (the first on "
              "2024-01-02); the last row of each date is kept\n");
}

// Every value reads as the nearest double, as a full conversion reads it:
// plain prices of every length, the widest a quick path could take and
// past it, exponents, signs.
TEST(HistoryProvider, ReadsEachValueAsTheNearestDouble)
{
    std::mt19937_64 random(25);
    std::vector<std::string> cells{"0.1",
                                   "0.3",
                                   "-0.0",
                                   "123456789012345",
                                   "1234567890123456",
                                   "0.000000000000001",
                                   "9007199254740993",
                                   "1e-5",
                                   "1.5E+300",
                                   "4.9e-324",
                                   ".5",
                                   "5.",
                                   "00000000000000000001.25"};
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t digits = random() % 10000000000000000ull;
        std::string text = std::to_string(digits);
        std::size_t point = random() % (text.size() + 1);
        text.insert(point, ".");
        if (random() % 2) text.insert(0, "-");
        cells.push_back(text);
    }
    std::string csv = "Date,Close\n";
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // Days 1 to 28 of each month, in order.
        char day[64];
        std::snprintf(day, sizeof day, "%04d-%02d-%02d", static_cast<int>(2000 + i / 336),
                      static_cast<int>(i / 28 % 12 + 1), static_cast<int>(i % 28 + 1));
        csv += std::string(day) + "," + cells[i] + "\n";
    }
    nvx::PriceHistory history;
    nvx::HistoryProblem problem;
    nvx::DuplicateDates duplicates;
    ASSERT_TRUE(nvx::ParsePriceHistory(csv, history, problem, duplicates))
        << problem.line << ": " << problem.reason;
    ASSERT_EQ(history.Rows(), cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        double expected = 0;
        std::from_chars(cells[i].data(), cells[i].data() + cells[i].size(), expected);
        double value = history.Value(nvx::PriceField::Close, i);
        EXPECT_EQ(std::memcmp(&value, &expected, sizeof value), 0)
            << cells[i] << " read as " << value;
    }
}

// A symbol names a file directly in the directory, or is unknown; the
// files each form would reach hold a close of 666.
TEST(HistoryProvider, NeverReadsOutsideItsDirectory)
{
    const std::string secret = "Date,Close\n2024-01-02,666\n";
    fs::path directory =
        WithData(ProbeProgram(), {{"IBM.csv", "Date,Close\n2024-01-02,1\n"}}, "escape");
    WriteFiles(directory, {{"secret.csv", secret}});
    WriteFiles(directory / "data", {{".secret.csv", secret}, {"..csv", secret}});
    WriteFiles(directory / "data" / "sub", {{"secret.csv", secret}});
    // clang-format off
    const std::vector<std::string> escapes{
        "../secret", "..\\secret",              // up, either separator
        "sub/secret", "sub\\secret",            // down
        ".secret", ".", "..",                   // hidden files, the directories
        (directory / "secret").string(),        // absolute
        WindowsPath(directory / "secret"),      // a drive
        "C:secret", "secret:stream",            // a drive's directory, a stream
        "sec\tret", std::string(65, 'A')};      // no file name
    // clang-format on
    // A NUL ends the symbol's text before the provider sees it: no form of
    // its own here.
    std::vector<std::pair<int, std::string>> calls{{1, ListOf(escapes)}};
    for (const std::string& symbol : escapes) calls.push_back({2, symbol});
    Outcome run = Probe(directory, DataEnv(), calls);
    ASSERT_EQ(run.status, 0) << Joined(run.err);
    ASSERT_EQ(run.out.size(), calls.size()) << Joined(run.out);
    for (std::size_t i = 0; i < escapes.size(); ++i)
        EXPECT_EQ(run.out[1 + i], "1 unknown symbol") << "symbol " << escapes[i];
}

// What is not a regular file in the directory is refused at once, before
// anything could wait on it; a link could lead anywhere, so it is refused
// too. Links, FIFOs and sockets are the host's: made natively only.
TEST(HistoryProvider, RefusesWhatIsNotARegularFileWithoutWaiting)
{
    fs::path directory =
        WithData(ProbeProgram(), {{"IBM.csv", "Date,Close\n2024-01-02,1\n"}}, "special");
    WriteFiles(directory, {{"outside.csv", "Date,Close\n2024-01-02,666\n"}});
    struct Special {
        std::string symbol;
        std::string reply;  // how the reply starts
    };
    // Windows' device names are files of their own on Wine, devices on
    // Windows: refused either way.
    std::vector<Special> specials{{"CON", "1 "}, {"NUL", "1 "}};
    std::vector<std::string> kinds{"a directory"};
    if (!OnWindows(platform)) kinds.insert(kinds.end(), {"a FIFO", "a socket"});
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        std::string symbol = "SPECIAL" + std::to_string(i);
        MakeNotRegular(directory / "data" / (symbol + ".csv"), kinds[i]);
        specials.push_back({symbol, "1 " + symbol + ".csv: " + kinds[i] + ", not a regular file"});
    }
    if (!OnWindows(platform)) {
        const std::pair<const char*, const char*> links[] = {
            {"LINK", "../outside.csv"}, {"INNER", "IBM.csv"}, {"ZERO", "/dev/zero"}};
        for (const auto& link : links) {
            fs::create_symlink(link.second,
                               directory / "data" / (link.first + std::string(".csv")));
            specials.push_back({link.first, std::string("1 ") + link.first +
                                                ".csv: a symbolic link; only files inside "
                                                "NVX_HISTORY_DIR are read"});
        }
    }
    std::vector<std::string> symbols;
    for (const Special& special : specials) symbols.push_back(special.symbol);
    std::vector<std::pair<int, std::string>> calls{{1, ListOf(symbols) + "IBM+"}};
    for (const Special& special : specials) calls.push_back({2, special.symbol});
    calls.push_back({2, "IBM"});
    Outcome run = Probe(directory, DataEnv(), calls);
    ASSERT_EQ(run.status, 0) << Joined(run.err);
    ASSERT_EQ(run.out.size(), calls.size()) << Joined(run.out);
    for (std::size_t i = 0; i < specials.size(); ++i) {
        const std::string& reply = run.out[1 + i];
        EXPECT_EQ(reply.compare(0, specials[i].reply.size(), specials[i].reply), 0)
            << specials[i].symbol << ": " << reply;
        EXPECT_EQ(reply.find("666"), std::string::npos) << reply;
    }
    EXPECT_EQ(run.out.back(), "0 1");
}

// Each symbol on its own calendar, or all on one from NVX_HISTORY_START:
// for each refresh, IBM's date and close, then CSCO's.
TEST(HistoryProvider, WalksOwnCalendarsOrOneSharedCalendarToTheEnd)
{
    const struct {
        const char* name;
        const char* start;
        std::vector<const char*> days;
    } cases[] = {
        {"each its own rows",
         "",
         {"0 20240102|0 161.5|0 20240102|0 48.5", "0 20240103|0 162.75|0 20240104|0 48.9",
          "0 20240104|0 161.25|0 20240105|0 49.25", "0 20240105|0 162|0 20240108|0 49.6",
          "0 20240108|0 164.25|0 20240109|0 49.85",
          "1 20240108 end of history|1 164.25 end of history|1 20240109 end of history|1 "
          "49.85 end of history"}},
        {"one calendar, the union of both",
         "2024-01-02",
         {"0 20240102|0 161.5|0 20240102|0 48.5", "0 20240103|0 162.75|0 20240102|0 48.5",
          "0 20240104|0 161.25|0 20240104|0 48.9", "0 20240105|0 162|0 20240105|0 49.25",
          "0 20240108|0 164.25|0 20240108|0 49.6",
          "1 20240108 end of history|1 164.25 end of history|0 20240109|0 49.85",
          "1 20240108 end of history|1 164.25 end of history|1 20240109 end of history|1 "
          "49.85 end of history"}},
        {"a start in CSCO's gap",
         "2024-01-03",
         {"0 20240103|0 162.75|0 20240102|0 48.5", "0 20240104|0 161.25|0 20240104|0 48.9"}},
        {"a start before both", "2023-12-25", {"0 20240102|0 161.5|0 20240102|0 48.5"}},
        {"a start after both",
         "2024-02-01",
         {"1 20240108 end of history|1 164.25 end of history|1 20240109 end of history|1 "
          "49.85 end of history"}},
        {"a start that is no day",
         "2024-02-30",
         {"1 history: NVX_HISTORY_START is not a day written YYYY-MM-DD|1 history: "
          "NVX_HISTORY_START is not a day written YYYY-MM-DD|1 history: NVX_HISTORY_START is "
          "not a day written YYYY-MM-DD|1 history: NVX_HISTORY_START is not a day written "
          "YYYY-MM-DD"}},
    };
    fs::path directory = WithData(ProbeProgram(), SampleSet, "calendars");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<int, std::string>> calls;
        for (std::size_t day = 0; day < c.days.size(); ++day) {
            calls.push_back({1, "IBM+CSCO+"});
            for (const char* symbol : {"IBM", "CSCO"}) {
                calls.push_back({7, symbol});
                calls.push_back({2, symbol});
            }
        }
        Outcome run = Probe(directory, DataEnv(c.start), calls);
        ASSERT_EQ(run.status, 0) << Joined(run.err);
        ASSERT_EQ(run.out.size(), calls.size()) << Joined(run.out);
        for (std::size_t day = 0; day < c.days.size(); ++day) {
            std::vector<std::string> seen(run.out.begin() + day * 5 + 1,
                                          run.out.begin() + day * 5 + 5);
            EXPECT_EQ(seen, Split(c.days[day])) << "refresh " << day + 1;
        }
    }
}

// A symbol whose rows begin after the shared day has nothing to show yet,
// and says when it starts; the others go on.
TEST(HistoryProvider, SaysWhenASymbolsHistoryStartsLaterThanTheSharedDay)
{
    Files files = SampleSet;
    files.push_back({"NEW.csv", "Date,Close\n2024-01-04,7\n"});
    std::vector<std::pair<int, std::string>> calls;
    for (int refresh = 0; refresh < 3; ++refresh) {
        calls.push_back({1, "IBM+NEW+"});
        calls.push_back({2, "NEW"});
    }
    Outcome run = Probe(WithData(ProbeProgram(), files, "later"), DataEnv("2024-01-02"), calls);
    ASSERT_EQ(run.status, 0) << Joined(run.err);
    EXPECT_EQ(Joined(run.out),
              "0 2 listed on 2024-01-02\n"
              "1 no close on 2024-01-02: the history starts 2024-01-04\n"
              "0 2 listed on 2024-01-03\n"
              "1 no close on 2024-01-03: the history starts 2024-01-04\n"
              "0 2 listed on 2024-01-04\n"
              "0 7\n");
}

TEST(HistoryProvider, NamesWhatIsMissingAndTheCodesItDoesNotKnow)
{
    fs::path directory = WithData(ProbeProgram(), SampleSet, "codes");
    const std::vector<std::pair<int, std::string>> calls{
        {2, "IBM"},  {1, "IBM+GOOG+"}, {2, "GOOG"}, {2, "CSCO"}, {9, "IBM"}, {0, "IBM"},
        {-1, "IBM"}, {1, "IBM+"},      {1, "IBM+"}, {4, "IBM"},  {7, "IBM"}};
    Outcome run = Probe(directory, DataEnv(), calls);
    ASSERT_EQ(run.status, 0) << Joined(run.err);
    EXPECT_EQ(Joined(run.out),
              "1 not listed: quotes come from symbols the last refresh listed\n"
              "1 unknown symbol: no GOOG.csv in NVX_HISTORY_DIR\n"
              "1 unknown symbol: no GOOG.csv in NVX_HISTORY_DIR\n"
              "1 not listed: quotes come from symbols the last refresh listed\n"
              "1 unknown field 9\n"
              "1 unknown field 0\n"
              "1 unknown field -1\n"
              "0 1 listed\n"
              "0 1 listed\n"
              "1 no high on 2024-01-04\n"
              "0 20240104\n");

    // Without a directory every call says what to set, or what is wrong.
    Outcome unset = Probe(directory, {}, {{1, "IBM+"}, {2, "IBM"}});
    const std::string unsetReply =
        "1 history: NVX_HISTORY_DIR is not set; set it to a directory of SYMBOL.csv files\n";
    EXPECT_EQ(Joined(unset.out), unsetReply + unsetReply);
    Outcome missing = Probe(directory, {"NVX_HISTORY_DIR=nowhere"}, {{1, "IBM+"}, {2, "IBM"}});
    const std::string missingReply = "1 history: NVX_HISTORY_DIR names no directory\n";
    EXPECT_EQ(Joined(missing.out), missingReply + missingReply);
}

std::vector<std::string> SampleCloses(const char* symbol)
{
    if (std::string(symbol) == "IBM") return {"161.5", "162.75", "161.25", "162", "164.25"};
    return {"48.5", "48.9", "49.25", "49.6", "49.85"};
}

// NVXMain prints each symbol's close a day a pass, then the last close once
// the history has ended; the symbols with no file print 0 as the client
// reads a reply that is no number.
std::string SampleRunOfNVXMain()
{
    std::string expected = "Hello World!\n";
    for (int pass = 0; pass < 10; ++pass) {
        for (const char* symbol : {"IBM", "CSCO"}) {
            std::string close = SampleCloses(symbol)[pass < 4 ? pass : 4];
            if (close.find('.') == std::string::npos) close += ".";
            close.resize(close.find('.') + 7, '0');
            expected += std::string(symbol) + " = " + close + "\n";
        }
        for (const char* symbol : {"INTC", "BRCM", "BORL"})
            expected += std::string(symbol) + " = 0.000000\n";
    }
    return expected;
}

TEST(HistoryProvider, GivesNVXMainTheClosesOfTheSampleSet)
{
    fs::path directory = WithData(ProgramIn(platform.build), SampleSet, "nvxmain");
    Outcome run = RunInstalled(directory, DataEnv());
    EXPECT_EQ(run.status, 0) << Joined(run.err);
    EXPECT_EQ(Joined(run.out), SampleRunOfNVXMain());
    EXPECT_EQ(Joined(run.err), "");
}

// The checker passes it on the sample set, on either calendar; with no
// directory it fails only the case that needs quotes, saying why.
TEST(HistoryProvider, PassesTheChecker)
{
    fs::path checker = platform.build / ("nvx-provider-check" + platform.exeSuffix);
    const struct {
        const char* name;
        std::vector<std::string> env;
    } cases[] = {
        {"own calendars", DataEnv()},
        {"shared calendar", DataEnv("2024-01-03")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path directory = WithData(checker, SampleSet, c.name);
        Outcome run = RunProgram(directory / checker.filename(), directory, c.env,
                                 {"--symbols", "IBM,CSCO", "Nalvex2.dll"});
        EXPECT_EQ(run.status, 0) << Joined(run.out) << Joined(run.err);
        ASSERT_FALSE(run.out.empty());
        EXPECT_NE(run.out.back().find(" 0 with warnings, 0 failed"), std::string::npos)
            << Joined(run.out);
    }

    fs::path directory = WithData(checker, SampleSet, "unset");
    Outcome run = RunProgram(directory / checker.filename(), directory, {}, {"Nalvex2.dll"});
    EXPECT_EQ(run.status, 1) << Joined(run.out) << Joined(run.err);
    std::vector<std::string> failed;
    for (const std::string& line : run.out)
        if (line.compare(0, 5, "FAIL ") == 0) failed.push_back(line);
    ASSERT_EQ(failed.size(), 1u) << Joined(run.out);
    EXPECT_EQ(failed[0].compare(0, 12, "FAIL quotes:"), 0) << failed[0];
    EXPECT_NE(failed[0].find("NVX_HISTORY_DIR is not set"), std::string::npos) << failed[0];
}

// NVXMain on the sample set through the recorder, replayed by the player
// with no history at all: the same lines, from a recording that holds the
// non-zero results and the end of history.
TEST(HistoryProvider, IsRecordedAndReplayedExactly)
{
    fs::path program = ProgramIn(platform.build);
    fs::path recordDirectory =
        Beside(program, platform.build / "recorder" / "Nalvex2.dll", "record");
    fs::create_directory(recordDirectory / "real");
    fs::copy_file(HistoryProvider(), recordDirectory / "real" / "Nalvex2.dll");
    WriteFiles(recordDirectory / "data", SampleSet);
    std::vector<std::string> env = DataEnv();
    env.push_back("NVX_RECORD_PROVIDER=real/Nalvex2.dll");
    env.push_back("NVX_RECORDING=recording.txt");
    Outcome recorded = RunInstalled(recordDirectory, env);
    EXPECT_EQ(recorded.status, 0) << Joined(recorded.err);
    EXPECT_EQ(Joined(recorded.out), SampleRunOfNVXMain());

    std::vector<std::string> lines = ReadLines(recordDirectory / "recording.txt");
    ASSERT_EQ(lines.size(), 62u);
    EXPECT_EQ(lines[1],
              "1 \"IBM+CSCO+INTC+BRCM+BORL+\" 1 \"unknown symbol: no INTC.csv in "
              "NVX_HISTORY_DIR\"");
    EXPECT_EQ(lines[2], "2 \"IBM\" 0 \"161.5\"");
    EXPECT_EQ(lines.back(),
              "1 \"IBM+CSCO+INTC+BRCM+BORL+\" 1 \"unknown symbol: no INTC.csv in "
              "NVX_HISTORY_DIR\"");
    EXPECT_EQ(lines[lines.size() - 6], "2 \"IBM\" 1 \"164.25 end of history\"");

    fs::path replayDirectory = Beside(program, platform.build / "player" / "Nalvex2.dll", "replay");
    fs::copy_file(recordDirectory / "recording.txt", replayDirectory / "recording.txt");
    Outcome replayed =
        RunInstalled(replayDirectory, {"NVX_RECORDING=recording.txt", "NVX_REPLAY=strict"});
    EXPECT_EQ(replayed.status, 0) << Joined(replayed.err);
    EXPECT_EQ(Joined(replayed.out), SampleRunOfNVXMain());
    EXPECT_EQ(Joined(replayed.err), "");
}

}  // namespace

int main(int argc, char** argv)
{
    return RunProgramTests(argc, argv);
}
