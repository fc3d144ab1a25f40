// The process-provider protocol's lines, as both of its sides read them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ProcessProtocol.h"

namespace {

// Feeds `chunks` one at a time and collects every whole line.
std::vector<std::string> LinesOf(const std::vector<std::string>& chunks, bool& overlong)
{
    nvx::LineReader reader(nvx::MaxLineBytes);
    std::vector<std::string> lines;
    overlong = false;
    for (const std::string& chunk : chunks) {
        std::memcpy(reader.Space(chunk.size()), chunk.data(), chunk.size());
        reader.Added(chunk.size());
        std::string_view line;
        while (reader.Next(line)) lines.emplace_back(line);
        overlong = overlong || reader.Overlong();
    }
    return lines;
}

TEST(ProcessProtocol, SplitsAStreamIntoLinesWhereverItsChunksEnd)
{
    const std::string longLine(nvx::MaxLineBytes + 1, 'x');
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
        EXPECT_EQ(LinesOf(c.chunks, overlong), c.lines) << c.name;
        EXPECT_EQ(overlong, c.overlong) << c.name;
    }
}

TEST(ProcessProtocol, WritesAndReadsBackEveryByteButNul)
{
    std::string every;
    for (int byte = 1; byte < 256; ++byte) every += static_cast<char>(byte);
    std::string line;
    nvx::AppendNumberAndText(line, -2147483647 - 1, every);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    std::int32_t number = 0;
    std::string text, problem;
    ASSERT_TRUE(nvx::ParseNumberAndTextLine(line, number, text, problem)) << problem;
    EXPECT_EQ(number, -2147483647 - 1);
    EXPECT_EQ(text, every);
}

TEST(ProcessProtocol, RefusesLinesThatAreNotOneNumberAndOneText)
{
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
        std::string text, problem;
        EXPECT_FALSE(nvx::ParseNumberAndTextLine(c.line, number, text, problem)) << c.line;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.line << ": " << problem;
    }
}

TEST(ProcessProtocol, TellsAGreetingFromARefusalAndFromAnythingElse)
{
    const struct {
        const char* line;
        nvx::GreetingKind kind;
        const char* text;
    } cases[] = {
        {"NVX provider 1", nvx::GreetingKind::Ready, ""},
        // A reason goes on to a terminal: escaped, as every peer's text.
        {"NVX provider 1 error \"no \\\"feed\\\"\\n\"", nvx::GreetingKind::Refused,
         "no \\\"feed\\\"\\n"},
        {"NVX provider 1 error \"\\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b\"",
         nvx::GreetingKind::Refused, "\\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b"},
        {"NVX provider 1 error unquoted", nvx::GreetingKind::Refused, "unquoted"},
        {"NVX provider 2", nvx::GreetingKind::Wrong, "NVX provider 2"},
        {"NVX provider 1 ", nvx::GreetingKind::Wrong, "NVX provider 1 "},
        {"loading \x01 feed", nvx::GreetingKind::Wrong, "loading \\x01 feed"},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(nvx::ParseGreeting(c.line, text), c.kind) << c.line;
        EXPECT_EQ(text, c.text) << c.line;
    }
    std::string refusal;
    nvx::AppendRefusal(refusal, "cannot \"load\"");
    EXPECT_EQ(refusal, "NVX provider 1 error \"cannot \\\"load\\\"\"\n");
}

}  // namespace
