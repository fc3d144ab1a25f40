// The recording format and the matching of calls to records, shared by the
// recorder and the player.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Recording.h"

namespace {

const std::string Header = std::string(RecordingHeader) + "\n";

std::vector<RecordedCall> Parsed(const std::string& text)
{
    std::vector<RecordedCall> calls;
    std::size_t badLine = 0;
    std::string problem;
    EXPECT_TRUE(ParseRecording(text, calls, badLine, problem))
        << "line " << badLine << ": " << problem << "\n"
        << text;
    return calls;
}

void ExpectSame(const RecordedCall& actual, const RecordedCall& expected)
{
    EXPECT_EQ(actual.code, expected.code);
    EXPECT_EQ(actual.input, expected.input);
    EXPECT_EQ(actual.result, expected.result);
    EXPECT_EQ(actual.reply, expected.reply);
    EXPECT_EQ(actual.mark, expected.mark);
}

TEST(RecordingFormat, WritesOneReadableLinePerCall)
{
    static const struct {
        RecordedCall call;
        const char* line;
    } cases[] = {
        {{2, "IBM", 0, "126.54", ReplyMark::None}, "2 \"IBM\" 0 \"126.54\"\n"},
        {{1, "IBM+CSCO+", 0, "2 listed", ReplyMark::None}, "1 \"IBM+CSCO+\" 0 \"2 listed\"\n"},
        {{2, "Q\"\\", 1, "tab\there\r\n", ReplyMark::Overrun},
         "2 \"Q\\\"\\\\\" 1 \"tab\\there\\r\\n\" overrun\n"},
        {{-5, "\xc3\xa9", -2147483647 - 1, "\x01\x7f", ReplyMark::Unterminated},
         "-5 \"\\xc3\\xa9\" -2147483648 \"\\x01\\x7f\" unterminated\n"},
        {{2, "", 0, "", ReplyMark::None}, "2 \"\" 0 \"\"\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        AppendRecord(line, c.call);
        EXPECT_EQ(line, c.line);
        std::vector<RecordedCall> calls = Parsed(Header + line);
        ASSERT_EQ(calls.size(), 1u) << c.line;
        ExpectSame(calls[0], c.call);
    }
}

TEST(RecordingFormat, EveryByteButNulSurvivesARoundTripAsText)
{
    RecordedCall call{2, "", 7, "", ReplyMark::None};
    for (int byte = 1; byte < 256; ++byte) {
        call.input += static_cast<char>(byte);
        call.reply.insert(call.reply.begin(), static_cast<char>(byte));
    }
    std::string text = Header;
    AppendRecord(text, call);
    for (std::size_t i = 0; i < text.size(); ++i)
        ASSERT_TRUE(text[i] == '\n' || (text[i] >= 0x20 && text[i] < 0x7f)) << "offset " << i;
    std::vector<RecordedCall> calls = Parsed(text);
    ASSERT_EQ(calls.size(), 1u);
    ExpectSame(calls[0], call);
}

TEST(RecordingFormat, TakesCommentsBlankLinesAndWindowsLineEnds)
{
    std::vector<RecordedCall> calls = Parsed(std::string(RecordingHeader) +
                                             "\r\n"
                                             "# edited by hand\r\n"
                                             "\r\n"
                                             "2 \"IBM\" 0 \"1.00\"\r\n"
                                             "\n"
                                             "2 \"IBM\" 0 \"2.00\"\n");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].reply, "1.00");
    EXPECT_EQ(calls[1].reply, "2.00");
    EXPECT_TRUE(Parsed(Header).empty());
}

TEST(RecordingFormat, NamesTheFirstBadLineAndWhatIsWrongThere)
{
    const std::string good = "2 \"IBM\" 0 \"1.00\"\n";
    static const struct {
        std::string text;
        std::size_t line;
        const char* problem;
    } cases[] = {
        {"", 1, "the file is empty"},
        {"IBM 12.50\n", 1, "not an NVX recording"},
        {"NVX recording 2\n", 1, "format version 2 is not known"},
        {std::string(RecordingHeader), 1, "truncated"},
        {Header + good + "2 \"IBM\" 0 \"1.", 3, "truncated"},
        {Header + good + "2 \"IBM\" 0 \"1.00\n", 3, "the reply has no closing quote"},
        {Header + "x \"IBM\" 0 \"1\"\n", 2, "expected the request code, a whole number"},
        {Header + "2 IBM 0 \"1\"\n", 2, "expected the input in double quotes"},
        {Header + "2 \"IBM\"  0 \"1\"\n", 2, "expected the result, a whole number"},
        {Header + "2 \"IBM\" 0\n", 2, "expected one space after the result"},
        {Header + "2 \"IBM\" 4294967296 \"1\"\n", 2, "the result is out of the 32-bit range"},
        {Header + "2 \"IBM\" 0 \"1\" overrun!\n", 2, "unexpected text after the reply"},
        {Header + "2 \"I\\qBM\" 0 \"1\"\n", 2, "unknown escape \\q in the input"},
        {Header + "2 \"IBM\" 0 \"\\x4\"\n", 2, "\\x in the reply needs two hex digits"},
        {Header + "2 \"I\\x00\" 0 \"1\"\n", 2, "the input holds \\x00"},
        {Header + "2 \"I\xff\" 0 \"1\"\n", 2, "byte 0xff at column 5 is not text"},
        {Header + good + std::string("\x00\x13\x9c", 3) + "\n", 3, "byte 0x00 at column 1"},
    };
    for (const auto& c : cases) {
        std::vector<RecordedCall> calls;
        std::size_t badLine = 0;
        std::string problem;
        EXPECT_FALSE(ParseRecording(c.text, calls, badLine, problem)) << c.text;
        EXPECT_EQ(badLine, c.line) << c.text;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.text << "\ngave: " << problem;
    }
}

TEST(ReplayMode, TakesTheThreeNamesAndOnceByDefault)
{
    static const struct {
        const char* text;
        bool known;
        ReplayMode mode;
    } cases[] = {
        {nullptr, true, ReplayMode::Once},         {"", true, ReplayMode::Once},
        {"once", true, ReplayMode::Once},          {"strict", true, ReplayMode::Strict},
        {"repeat", true, ReplayMode::Repeat},      {"Strict", false, ReplayMode::Once},
        {"new_episodes", false, ReplayMode::Once},
    };
    for (const auto& c : cases) {
        ReplayMode mode = ReplayMode::Once;
        EXPECT_EQ(ParseReplayMode(c.text, mode), c.known) << (c.text ? c.text : "null");
        if (c.known) {
            EXPECT_EQ(mode, c.mode) << (c.text ? c.text : "null");
        }
    }
}

// Each expected answer is the reply, or "!" and the start of why none.
TEST(Replay, MatchesCallsToRecordsAsTheModeSays)
{
    const std::vector<RecordedCall> recorded{
        {1, "A+B+", 0, "2 listed", ReplyMark::None},
        {2, "A", 0, "1.00", ReplyMark::None},
        {2, "B", 1, "unknown symbol", ReplyMark::None},
        {2, "A", 0, "1.50", ReplyMark::None},
    };
    static const struct {
        const char* name;
        ReplayMode mode;
        std::vector<std::pair<int, const char*>> calls;
        std::vector<const char*> answers;
    } cases[] = {
        {"once: each record answers once, in order per call",
         ReplayMode::Once,
         {{2, "A"}, {2, "A"}, {2, "A"}},
         {"1.00", "1.50", "!no recorded reply for code 2 A: its 2 recorded replies were used"}},
        {"once: other calls may come in any order",
         ReplayMode::Once,
         {{2, "B"}, {2, "A"}, {1, "A+B+"}},
         {"unknown symbol", "1.00", "2 listed"}},
        {"once: the code is part of the match",
         ReplayMode::Once,
         {{1, "A"}, {2, "C"}},
         {"!no recorded reply for code 1 A", "!no recorded reply for code 2 C"}},
        {"repeat: a used-up call starts over",
         ReplayMode::Repeat,
         {{2, "A"}, {2, "A"}, {2, "A"}, {2, "B"}, {2, "B"}},
         {"1.00", "1.50", "1.00", "unknown symbol", "unknown symbol"}},
        {"strict: the recorded order, then nothing",
         ReplayMode::Strict,
         {{1, "A+B+"}, {2, "A"}, {2, "B"}, {2, "A"}, {2, "A"}},
         {"2 listed", "1.00", "unknown symbol", "1.50",
          "!no recorded reply for code 2 A: all 4 recorded calls were replayed"}},
        {"strict: a call out of order names both, and the expected call still answers",
         ReplayMode::Strict,
         {{1, "A+B+"}, {2, "B"}, {2, "A"}},
         {"2 listed", "!call 2 is out of order: expected code 2 A, got code 2 B", "1.00"}},
    };
    for (const auto& c : cases) {
        Replay replay(recorded, c.mode);
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            std::string why;
            const RecordedCall* call = replay.Answer(c.calls[i].first, c.calls[i].second, why);
            std::string answer = call ? call->reply : "!" + why;
            EXPECT_EQ(answer, c.answers[i]) << c.name << ", call " << i + 1;
        }
    }
}

TEST(Replay, CutsAnyReplyToTheContractsLimit)
{
    static const struct {
        std::int32_t code;
        std::size_t longest;
    } cases[] = {{1, 255}, {2, 254}, {7, 254}};
    const std::string reply(1000, '7');
    for (const auto& c : cases) {
        char output[1100];
        std::memset(output, '#', sizeof output);
        WriteReply(output, c.code, reply);
        EXPECT_EQ(std::strlen(output), c.longest) << "code " << c.code;
        EXPECT_EQ(output[c.longest + 1], '#') << "code " << c.code;
    }
}

}  // namespace
