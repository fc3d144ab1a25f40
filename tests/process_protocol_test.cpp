// The process-provider protocol's lines, as both of its sides read them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ProcessProtocol.h"
#include "QuotedLine.h"

namespace {

// Feeds `chunks` one at a time and collects every whole line.
std::vector<std::string> LinesOf(const std::vector<std::string>& chunks, bool& overlong)
{
    // The limit is the protocol's own constant, so the overlong case below can be built from the
    // same value.
    nvx::LineReader reader(nvx::MaxLineBytes);
    std::vector<std::string> lines;
    overlong = false;
    for (const std::string& chunk : chunks) {
        // Space has to come first, since it gives the room this copy fills, and Added then tells
        // the reader how many of those bytes to count as input.
        std::memcpy(reader.Space(chunk.size()), chunk.data(), chunk.size());
        reader.Added(chunk.size());
        // One chunk may finish several lines or none, so the reader is drained after each chunk.
        // The line is only a view, and emplace_back copies it into a string before the next chunk
        // goes in.
        std::string_view line;
        while (reader.Next(line)) lines.emplace_back(line);
        // Once true it stays true, so a later chunk cannot hide an earlier overlong line.
        overlong = overlong || reader.Overlong();
    }
    return lines;
}

TEST(ProcessProtocol, SplitsAStreamIntoLinesWhereverItsChunksEnd)
{
    // One byte over the limit with no newline in it: the reader must report the excess without
    // waiting for an end that may not come.
    const std::string longLine(nvx::MaxLineBytes + 1, 'x');
    // In "split mid-line" the three chunks join to 0 "12.50", a newline and a 1; the 1 has no
    // newline yet, so only one line is expected. In the CRLF row the second CR ends one chunk and
    // its LF starts the next, and the CR must still be dropped.
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        bool overlong;
    } cases[] = {
        {"one line", {"0 \"1.5\"\n"}, {"0 \"1.5\""}, false},
        {"two in one chunk", {"a\nb\n"}, {"a", "b"}, false},
        {"split mid-line", {"0 \"12", ".50\"", "\n1"}, {"0 \"12.50\""}, false},
        {"CRLF", {"a\r\n", "b\r", "\n"}, {"a", "b"}, false},
        {"a lone CR stays", {"a\rb\n"}, {"a\rb"}, false},
        {"empty lines", {"\n\n"}, {"", ""}, false},
        {"no end yet", {"abc"}, {}, false},
        {"longer than the limit", {longLine}, {}, true},
    };
    for (const auto& c : cases) {
        bool overlong = false;
        // LinesOf sets overlong by reference, so this comparison must run before the one below it.
        EXPECT_EQ(LinesOf(c.chunks, overlong), c.lines) << c.name;
        EXPECT_EQ(overlong, c.overlong) << c.name;
    }
}

TEST(ProcessProtocol, WritesAndReadsBackEveryByteButNul)
{
    std::string every;
    // The counter is an int because a char cannot count to 256. The loop adds 255 bytes, among
    // them the quote, the backslash, the newline and the bytes above 127, which need escaping.
    for (int byte = 1; byte < 256; ++byte) every += static_cast<char>(byte);
    std::string line;
    // The lowest 32-bit value is written as a sum because 2147483648 does not fit in a 32-bit int,
    // so its negation would be of a wider type.
    nvx::AppendNumberAndText(line, -2147483647 - 1, every);
    // The writer ends its line with a newline, while the parser takes a line without one, as
    // LineReader yields it. The assertion also keeps pop_back from removing anything else.
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    std::int32_t number = 0;
    std::string_view text;
    std::string unescaped, problem;
    ASSERT_TRUE(nvx::ParseNumberAndTextLine(line, number, text, unescaped, problem)) << problem;
    EXPECT_EQ(number, -2147483647 - 1);
    EXPECT_EQ(text, every);
}

TEST(ProcessProtocol, RefusesLinesThatAreNotOneNumberAndOneText)
{
    // Columns count from 1 over the whole line: in the 0xe9 row the digit, the space and the quote
    // take columns 1 to 3, so the byte is at 4. The last number is 2 to the power 32, too large
    // even for an unsigned 32-bit read.
    const struct {
        const char* line;
        const char* problem;
    } cases[] = {
        {"garbage", "expected a number"},
        {"0 12.50", "in double quotes"},
        {"0 \"12.50", "no closing quote"},
        {"0 \"1\" \"2\"", "after the closing quote"},
        {"0 \"\xe9\"", "byte 0xe9 at column 4 is not ASCII text"},
        {"0 \"a\tb\"", "byte 0x09 at column 5"},
        {"4294967296 \"\"", "out of the 32-bit range"},
    };
    for (const auto& c : cases) {
        std::int32_t number = 0;
        std::string_view text;
        std::string unescaped, problem;
        EXPECT_FALSE(nvx::ParseNumberAndTextLine(c.line, number, text, unescaped, problem))
            << c.line;
        // Only a fragment is looked for, so the wording around it may change without breaking the
        // test.
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.line << ": " << problem;
    }
}

TEST(ProcessProtocol, TellsAGreetingFromARefusalAndFromAnythingElseInEitherVersion)
{
    // For a Wrong line the text is the whole line, escaped, and no version is set. "NVX provider
    // 12" must not pass as version 1 with something after it, and one trailing space is enough to
    // spoil a greeting.
    const struct {
        const char* line;
        nvx::GreetingKind kind;
        int version;  // 0: none is set
        const char* text;
    } cases[] = {
        {"NVX provider 2", nvx::GreetingKind::Ready, 2, ""},
        {"NVX provider 1", nvx::GreetingKind::Ready, 1, ""},
        // A reason goes on to a terminal: escaped, as every peer's text.
        {"NVX provider 2 error \"no \\\"feed\\\"\\n\"", nvx::GreetingKind::Refused, 2,
         "no \\\"feed\\\"\\n"},
        {"NVX provider 2 error \"\\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b\"",
         nvx::GreetingKind::Refused, 2, "\\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b"},
        {"NVX provider 1 error \"closed\"", nvx::GreetingKind::Refused, 1, "closed"},
        {"NVX provider 2 error unquoted", nvx::GreetingKind::Refused, 2, "unquoted"},
        {"NVX provider 3", nvx::GreetingKind::Wrong, 0, "NVX provider 3"},
        {"NVX provider 12", nvx::GreetingKind::Wrong, 0, "NVX provider 12"},
        {"NVX provider 2 ", nvx::GreetingKind::Wrong, 0, "NVX provider 2 "},
        {"NVX provider 1 0 \"1.5\"", nvx::GreetingKind::Wrong, 0, "NVX provider 1 0 \\\"1.5\\\""},
        {"loading \x01 feed", nvx::GreetingKind::Wrong, 0, "loading \\x01 feed"},
    };
    for (const auto& c : cases) {
        std::string text;
        // Starts at 0, which no accepted greeting has here, so a version left unset shows up as 0.
        int version = 0;
        EXPECT_EQ(nvx::ParseGreeting(c.line, version, text), c.kind) << c.line;
        EXPECT_EQ(version, c.version) << c.line;
        EXPECT_EQ(text, c.text) << c.line;
    }
    // The refusal is written in the version asked for, with its quotes escaped and a newline at
    // its end.
    for (int version : {1, 2}) {
        std::string refusal;
        nvx::AppendRefusal(refusal, version, "cannot \"load\"");
        EXPECT_EQ(refusal,
                  "NVX provider " + std::to_string(version) + " error \"cannot \\\"load\\\"\"\n");
    }
}

// Version 2's id is kept as written, for the caller to compare with the
// one it sent; it is there even when the rest of the line is bad, so that
// the host can answer it.
TEST(ProcessProtocol, ReadsAVersion2LineWithItsIdAsWritten)
{
    // A version 1 line such as 0 "12.50" yields the id 0 and then fails, because a quote stands
    // where the number should be. The id may have 20 digits but not 21. The expected text "a\x01"
    // "b" is two literals because \x01b would be read as a single escape.
    const struct {
        const char* line;
        bool parses;
        const char* id;  // null: none is set
        std::int32_t number;
        const char* text;  // or the problem's start
    } cases[] = {
        {"1 2 \"IBM\"", true, "1", 2, "IBM"},
        {"18446744073709551615 0 \"12.50\"", true, "18446744073709551615", 0, "12.50"},
        {"007 -1 \"\"", true, "007", -1, ""},
        {"4 1 \"a\\x01b\"", true, "4", 1,
         "a\x01"
         "b"},
        {"9 -2147483648 \"x\"", true, "9", -2147483647 - 1, "x"},
        {"9 2147483647 \"\"", true, "9", 2147483647, ""},
        {"9 2147483648 \"\"", false, "9", 0, "out of the 32-bit range"},
        {"9 00000000000000000002 \"a b\"", true, "9", 2, "a b"},
        {"123456789012345678901 0 \"\"", false, nullptr, 0, "expected an id, 1 to 20 digits"},
        {"0 \"12.50\"", false, "0", 0, "expected a number"},
        {"5 0 12.50", false, "5", 0, "in double quotes"},
        {"5 0 \"\xe9\"", false, "5", 0, "byte 0xe9 at column 6 is not ASCII text"},
        {"garbage", false, nullptr, 0, "expected an id"},
        {"-3 0 \"\"", false, nullptr, 0, "expected an id"},
        {" 3 0 \"\"", false, nullptr, 0, "expected an id"},
        {"3", false, nullptr, 0, "expected an id"},
        {"", false, nullptr, 0, "expected an id"},
    };
    for (const auto& c : cases) {
        std::string_view id;
        std::int32_t number = 0;
        std::string_view text;
        std::string unescaped, problem;
        bool parsed = nvx::ParseIdentifiedLine(c.line, id, number, text, unescaped, problem);
        EXPECT_EQ(parsed, c.parses) << c.line << ": " << problem;
        EXPECT_EQ(std::string(id), c.id ? c.id : "") << c.line;
        // The number counts only for a line that parses; in the failing rows it is a filler and is
        // not compared.
        if (c.parses) {
            EXPECT_EQ(number, c.number) << c.line;
            EXPECT_EQ(text, c.text) << c.line;
        } else {
            EXPECT_NE(problem.find(c.text), std::string::npos) << c.line << ": " << problem;
        }
    }
    // An empty id gives the version 1 form: the line starts with the number and has no leading
    // space.
    const struct {
        const char* id;
        std::int32_t number;
        const char* text;
        const char* line;
    } written[] = {
        {"42", -7, "a\"b", "42 -7 \"a\\\"b\"\n"},
        {"1", 0, "123.45", "1 0 \"123.45\"\n"},
        {"18446744073709551615", -2147483647 - 1, "", "18446744073709551615 -2147483648 \"\"\n"},
        {"7", 2147483647, "a\\b", "7 2147483647 \"a\\\\b\"\n"},
        {"", 10, "x", "10 \"x\"\n"},
    };
    for (const auto& w : written) {
        std::string line;
        nvx::AppendIdentified(line, w.id, w.number, w.text);
        EXPECT_EQ(line, w.line) << w.line;
    }
}

// The inline read of the common line takes nothing the general parse
// would refuse, and reads it the same: every short line over the bytes that
// matter to either, in both versions.
TEST(ProcessProtocol, ReadsTheCommonLineInlineAsTheGeneralParseDoes)
{
    // A braced list adds no NUL, so sizeof below gives exactly the nine symbols.
    const char alphabet[] = {'0', '7', '9', '-', ' ', '"', '\\', 'a', '\x01'};
    constexpr std::size_t symbols = sizeof alphabet;
    std::string line;
    int taken = 0;
    // Seven bytes are enough for both versions, as the shortest version 2 line, such as 0 0 "",
    // takes six. The lengths together make 5,380,840 lines.
    for (std::size_t length = 0; length <= 7; ++length) {
        std::size_t count = 1;
        for (std::size_t i = 0; i < length; ++i) count *= symbols;
        for (std::size_t n = 0; n < count; ++n) {
            line.clear();
            for (std::size_t i = 0, rest = n; i < length; ++i, rest /= symbols)
                line += alphabet[rest % symbols];
            for (int version : {1, 2}) {
                std::string_view id, text;
                std::int32_t number = 0;
                // A refusal proves nothing either way, so only accepted lines are compared.
                if (!nvx::ParsePlainLine(line, version, id, number, text)) continue;
                ++taken;
                std::string_view rest = line;
                // The general parse used below knows no id, so the id and its one space are
                // checked and cut off first.
                if (version == 2) {
                    ASSERT_FALSE(id.empty()) << line;
                    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string_view::npos) << line;
                    ASSERT_EQ(rest.substr(0, id.size() + 1), std::string(id) + " ") << line;
                    rest.remove_prefix(id.size() + 1);
                }
                std::int32_t generalNumber = 0;
                std::string generalText, problem;
                // Checked apart from the parse, and on the whole line, so that the id is covered
                // too.
                ASSERT_TRUE(nvx::AllText(line, problem)) << line;
                ASSERT_TRUE(nvx::ParseNumberAndText(rest, generalNumber, generalText, problem))
                    << version << ": " << line << ": " << problem;
                EXPECT_EQ(number, generalNumber) << line;
                EXPECT_EQ(text, generalText) << line;
            }
        }
    }
    // Without this, an inline read that refused everything would pass.
    EXPECT_GT(taken, 1000);
}

}  // namespace
