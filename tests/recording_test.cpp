// The recording format and the matching of calls to records, shared by the
// recorder and the player.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QuotedLine.h"
#include "Recording.h"
#include "TextEscape.h"

using namespace nvx;

namespace {

// The recording's first line with its newline, put before the records of most texts here. Tests
// that need another line end, or none, after the header start from RecordingHeader instead.
const std::string Header = std::string(RecordingHeader) + "\n";

// Parses a text that must be accepted. The checks are EXPECT, since gtest's ASSERT macros cannot
// be used in a function that returns a value, so a failure still hands back whatever calls holds.
// Callers therefore assert the size before they index. The count matters for another reason too: a
// text whose last record is cut short is also accepted, with that record left out.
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

// Compares field by field, so that a failure names the field that differs, and goes on to the rest
// after a mismatch.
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
    // Each row is checked in both directions: the call must give exactly this line, and the line
    // must give back the call. Tab, carriage return and newline take short escapes, while other
    // bytes outside printable ASCII become two hex digits, so the two bytes c3 a9 are written as
    // \xc3\xa9. A mark is a trailing word, and ReplyMark::None writes nothing. The lowest result
    // is spelled -2147483647 - 1 because 2147483648 does not fit a 32-bit int.
    static const struct {
        RecordedCall call;
        const char* line;
    } cases[] = {
        {{2, "IBM", 0, "126.54", ReplyMark::None}, "2 \"IBM\" 0 \"126.54\"\n"},
        {{1, "IBM+CSCO+", 0, "2 listed", ReplyMark::None}, "1 \"IBM+CSCO+\" 0 \"2 listed\"\n"},
        {{2, "Q\"\\", 1, "tab\there\r\n", ReplyMark::Overrun},
         "2 \"Q\\\"\\\\\" 1 \"tab\\there\\r\\n\" overrun\n"},
        {{-5, "\xc3\xa9", -2147483647 - 1, "\x01\x7f", ReplyMark::Overrun},
         "-5 \"\\xc3\\xa9\" -2147483648 \"\\x01\\x7f\" overrun\n"},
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
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end. It starts at 1 since the format refuses NUL.
    for (int byte = 1; byte < 256; ++byte) {
        call.input += static_cast<char>(byte);
        // The reply is built from the front, so it runs from 255 down to 1 while the input runs
        // from 1 up to 255. Each byte is thus tried with different neighbours, and a mix-up of the
        // two fields would show.
        call.reply.insert(call.reply.begin(), static_cast<char>(byte));
    }
    std::string text = Header;
    AppendRecord(text, call);
    // The whole text must be printable ASCII and newlines. A byte of 0x80 or more fails whether
    // char is signed or not: it is either negative, and so below 0x20, or not below 0x7f.
    for (std::size_t i = 0; i < text.size(); ++i)
        ASSERT_TRUE(text[i] == '\n' || (text[i] >= 0x20 && text[i] < 0x7f)) << "offset " << i;
    std::vector<RecordedCall> calls = Parsed(text);
    ASSERT_EQ(calls.size(), 1u);
    ExpectSame(calls[0], call);
}

// Lines of every length from a few bytes to past 64, where the common
// record is read from a window at its line's start, among lines that take
// the full parser (an escape, a mark, a ten-digit number), with either line
// end and the text ending at every place of the last line's window: each
// record reads back as written.
TEST(RecordingFormat, ReadsRecordsOfEveryLengthAsWritten)
{
    // The line end replaces every newline in the text, and lastNewline says whether the last
    // record has one at all.
    static const struct {
        const char* name;
        const char* lineEnd;
        bool lastNewline;
    } cases[] = {
        {"newlines", "\n", true},
        {"carriage returns and newlines", "\r\n", true},
        {"no newline after the last", "\n", false},
        {"carriage returns, none after the last", "\r\n", false},
    };
    for (const auto& c : cases) {
        // The last line is 12 bytes with an empty reply, as in 2 "IBM" 0 "", and grows by one byte
        // each round up to 91, which moves the end of the text along.
        for (std::size_t last = 0; last < 80; ++last) {
            std::vector<RecordedCall> written;
            // Input and reply share 79 bytes before any quotes are added, so the input's closing
            // quote moves one place per record. At length 0 the input is empty and the reply has
            // 79 digits; at length 79 it is the other way round.
            for (std::size_t length = 0; length < 80; ++length) {
                // The remainder is cast to a signed type before 1 is taken off, since an unsigned
                // 0 - 1 would wrap. The codes run from -1 to 8, and the largest result here, 79 *
                // 111111 = 8777769, fits 32 bits.
                RecordedCall call{static_cast<std::int32_t>(length % 10) - 1,
                                  std::string(length, static_cast<char>('a' + length % 26)),
                                  static_cast<std::int32_t>(length * 111111),
                                  std::string(79 - length, '7'), ReplyMark::None};
                // The steps 5, 7 and 11 share no factor, so the special forms come alone and
                // together: length 35 has quotes and a mark, 55 quotes and the long number, 77 a
                // mark and the long number, and 0 has all three. Lengths such as 1 or 2 stay
                // plain.
                if (length % 5 == 0) call.reply += "\"quoted\"";
                if (length % 7 == 0) call.mark = ReplyMark::Overrun;
                if (length % 11 == 0) call.result = 2147483647;
                written.push_back(call);
            }
            written.push_back({2, "IBM", 0, std::string(last, '9'), ReplyMark::None});
            std::string text = Header;
            for (const RecordedCall& call : written) AppendRecord(text, call);
            // The newline goes before the line ends are swapped. Taking one byte off afterwards
            // would leave a lone carriage return behind in the \r\n case.
            if (!c.lastNewline) text.pop_back();
            std::string ended;
            // Replacing every newline touches line ends alone, because a newline inside a quoted
            // text would have been written as an escape.
            for (char byte : text)
                ended += byte == '\n' ? std::string(c.lineEnd) : std::string(1, byte);
            std::vector<RecordedCall> calls = Parsed(ended);
            ASSERT_EQ(calls.size(), written.size()) << c.name << ", last reply " << last;
            for (std::size_t i = 0; i < calls.size(); ++i) {
                // ExpectSame reports its own lines on a failure, so the trace adds which case and
                // which record it was comparing.
                SCOPED_TRACE(std::string(c.name) + ", last reply " + std::to_string(last) +
                             ", record " + std::to_string(i));
                ExpectSame(calls[i], written[i]);
            }
        }
    }
}

TEST(RecordingFormat, TakesCommentsBlankLinesAndWindowsLineEnds)
{
    // The line ends are mixed on purpose: each line is taken with its own, and the comment and the
    // two blank lines yield no record. The carriage return must not end up in the reply.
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
    // A header with no records after it is a valid, empty recording.
    EXPECT_TRUE(Parsed(Header).empty());
}

TEST(RecordingFormat, ReadsWhatACommonEditorSaves)
{
    const std::string bom = "\xEF\xBB\xBF";
    // There is no newline at the end, so rows can add one or leave it out. The second record ends
    // in a mark, which must then be recognized right at the end of the text.
    const std::string records = "2 \"IBM\" 0 \"1.00\"\n2 \"CSCO\" 1 \"unknown symbol\" overrun";
    static const struct {
        const char* name;
        std::string text;
        std::size_t calls;
    } cases[] = {
        {"no newline after the last record", Header + records, 2},
        {"no newline after the header", std::string(RecordingHeader), 0},
        {"no newline after a comment", Header + records + "\n# done", 2},
        {"a byte-order mark", bom + Header + records + "\n", 2},
        {"a byte-order mark and Windows line ends, the last one missing",
         bom + std::string(RecordingHeader) + "\r\n2 \"IBM\" 0 \"1.00\"\r\n" +
             "2 \"CSCO\" 1 \"unknown symbol\" overrun",
         2},
    };
    for (const auto& c : cases) {
        std::vector<RecordedCall> calls = Parsed(c.text);
        ASSERT_EQ(calls.size(), c.calls) << c.name;
        // The row with the header alone has no records to index.
        if (c.calls == 0) continue;
        EXPECT_EQ(calls[0].reply, "1.00") << c.name;
        EXPECT_EQ(calls[1].input, "CSCO") << c.name;
        EXPECT_EQ(calls[1].mark, ReplyMark::Overrun) << c.name;
    }
}

TEST(RecordingFormat, NamesTheFirstBadLineAndWhatIsWrongThere)
{
    const std::string good = "2 \"IBM\" 0 \"1.00\"\n";
    // Columns count bytes from 1: in 2 "I\xff" the raw byte 0xff is the fifth. A byte that is not
    // text is reported ahead of a grammar error to its left, as in the row where x stands for the
    // result at column 9 but column 10 is named. A byte-order mark is refused anywhere but at the
    // start, and a carriage return inside a line. 4294967296 is 2 to the 32nd, which would become
    // 0 if merely cut to 32 bits. Strings with a NUL are built with an explicit length, since a
    // plain literal would end there.
    static const struct {
        std::string text;
        std::size_t line;
        const char* problem;
    } cases[] = {
        {"", 1, "the file is empty"},
        {"IBM 12.50\n", 1, "not an NVX recording"},
        {"NVX recording 2\n", 1, "format version 2 is not known"},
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
        {Header + "2 \"I\xff\" 0 \"1\"\n", 2,
         "byte 0xff at column 5 is not text (inside quotes, write it as \\xff)"},
        {Header + "2 \"I\\\xff\" 0 \"1\"\n", 2, "byte 0xff at column 6 is not text"},
        {Header + "2 \"IBM\" x\xff\n", 2, "byte 0xff at column 10 is not text"},
        {Header + "2 \"A\rB\" 0 \"1\"\n", 2, "byte 0x0d at column 5 is not text"},
        {Header + "# caf\xc3\xa9\n", 2, "byte 0xc3 at column 6 is not text"},
        {Header + "\xEF\xBB\xBF" + good, 2, "byte 0xef at column 1 is not text"},
        {Header + good + std::string("\x00\x13\x9c", 3) + "\n", 3,
         "a NUL byte at column 1 is not text, and no text can hold one"},
        {Header + "2 \"IBM\" 0 \"" + std::string(1, '\0') + "\"\n", 2,
         "a NUL byte at column 12 is not text"},
        {Header + "2 \"IBM\" 0 \"12.50\" unterminated\n", 2,
         "an unterminated reply to code 2 is the whole 255-byte reply the client got; this one "
         "has 5 bytes"},
    };
    for (const auto& c : cases) {
        std::vector<RecordedCall> calls;
        std::size_t badLine = 0;
        std::string problem;
        EXPECT_FALSE(ParseRecording(c.text, calls, badLine, problem)) << c.text;
        EXPECT_EQ(badLine, c.line) << c.text;
        // The row holds a part of the message, so wording around it may change without breaking
        // the test.
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.text << "\ngave: " << problem;
        // \x00 is refused too, so no message may offer it.
        EXPECT_EQ(problem.find("write it as \\x00"), std::string::npos) << problem;
    }
}

TEST(RecordingFormat, LeavesOutALastRecordCutShortAndNamesIt)
{
    const std::string good = "2 \"IBM\" 0 \"1.00\"\n";
    // A cut last record does not fail the parse. The records before it are kept, and badLine and
    // problem tell what was left out. What marks it as cut is that the text ends without a
    // newline.
    static const struct {
        std::string text;
        std::size_t calls;
        std::size_t line;  // 0: nothing left out
        const char* problem;
    } cases[] = {
        {Header + good + "2 \"IBM\" 0 \"1.", 1, 3, "the reply has no closing quote"},
        {Header + good + "2 \"IBM\" 0", 1, 3, "expected one space after the result"},
        {Header + good + "2 \"IBM\" 0 \"1\" over", 1, 3, "unexpected text after the reply"},
        {Header + good + "1 \"A+B\\", 1, 3, "the input has no closing quote"},
        {Header + good + "2 \"IBM\" 0 \"\\x4", 1, 3, "\\x in the reply needs two hex digits"},
        {Header + "2", 0, 2, "expected one space after the code"},
        // Whole, only without the newline.
        {Header + good + "2 \"IBM\" 0 \"1\"", 2, 0, ""},
        {Header + good + "2 \"IBM\" 0 \"1\" overrun", 2, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<RecordedCall> calls;
        // Starts at a value no row expects, so that a whole recording passes only if the parser
        // itself sets badLine to 0.
        std::size_t badLine = 99;
        std::string problem;
        EXPECT_TRUE(ParseRecording(c.text, calls, badLine, problem)) << c.text;
        EXPECT_EQ(calls.size(), c.calls) << c.text;
        EXPECT_EQ(badLine, c.line) << c.text;
        // For the whole recordings the expected problem is empty and is found in any string, so
        // badLine is what decides those rows.
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.text << "\ngave: " << problem;
        if (c.calls > 0) {
            EXPECT_EQ(calls[0].reply, "1.00") << c.text;
        }
    }
    // A bad line followed by a newline is no record cut short.
    std::vector<RecordedCall> calls;
    std::size_t badLine = 0;
    std::string problem;
    // The same line without its newline is accepted above as a cut record; here the newline shows
    // that the line was finished, so it is an error.
    EXPECT_FALSE(ParseRecording(Header + good + "2 \"IBM\" 0\n", calls, badLine, problem));
    EXPECT_EQ(badLine, 3u);
}

TEST(RecordingFormat, AnUnterminatedReplyIsTheWholeBufferTheClientGot)
{
    // The limit is the full reply size for the code: 256 bytes for code 1, 255 for code 2 and for
    // code 7. A terminated reply must fit its NUL in the same space and is one byte shorter at
    // most, as the last test in this file checks.
    static const struct {
        std::int32_t code;
        std::size_t limit;
    } cases[] = {{1, 256}, {2, 255}, {7, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        RecordedCall call{c.code, "IBM", 0, std::string(c.limit, '9'), ReplyMark::Unterminated};
        std::string text = Header;
        AppendRecord(text, call);
        std::vector<RecordedCall> calls = Parsed(text);
        ASSERT_EQ(calls.size(), 1u);
        ExpectSame(calls[0], call);

        // All of it, no NUL, and nothing past it.
        char output[300];
        // The array is larger than the biggest limit and filled with a known byte, so a write past
        // the limit can be seen.
        std::memset(output, '#', sizeof output);
        WriteReply(output, c.code, calls[0].reply, calls[0].mark);
        // The length is passed because there is no NUL to stop at; building the string from the
        // pointer alone would read on into the filler.
        EXPECT_EQ(std::string(output, c.limit), call.reply);
        EXPECT_EQ(output[c.limit], '#');

        // One byte less or more is refused, for code 1 at 255 and 257. Each line ends in a
        // newline, so it cannot pass as a record cut short. The loop reuses calls and call, so it
        // has to come after the checks on the first reply.
        for (std::size_t length : {c.limit - 1, c.limit + 1}) {
            call.reply.assign(length, '9');
            text = Header;
            AppendRecord(text, call);
            std::size_t badLine = 0;
            std::string problem;
            EXPECT_FALSE(ParseRecording(text, calls, badLine, problem)) << length;
            EXPECT_NE(problem.find("this one has " + std::to_string(length) + " bytes"),
                      std::string::npos)
                << problem;
        }
    }
}

TEST(RecordingFormat, TellsARecordingsFirstLineFromAnyOtherFilesStart)
{
    // The binary row's literal is split after \x7f because a hex escape takes every hex digit that
    // follows, and the E would become part of it. Its length of 6 counts 0x7f, the three letters
    // and two more bytes. The header must be the entire first line: text after the version number
    // is read as part of an unknown version.
    static const struct {
        const char* name;
        std::string start;
        const char* problem;  // null: a recording
    } cases[] = {
        {"header and a record", Header + "2 \"A\" 0 \"1\"\n", nullptr},
        {"header alone, no newline", std::string(RecordingHeader), nullptr},
        {"byte-order mark and Windows line end",
         "\xEF\xBB\xBF" + std::string(RecordingHeader) + "\r\n", nullptr},
        {"a shell's settings", "export PATH=\"$HOME/bin:$PATH\"\n", "not an NVX recording"},
        {"a later version", "NVX recording 2\n", "format version 2 is not known"},
        {"more on the header line", std::string(RecordingHeader) + " and more\n",
         "format version 1 and more is not known"},
        {"a long first line", std::string(64, 'x'), "not an NVX recording"},
        {"binary",
         std::string("\x7f"
                     "ELF\x02\x01",
                     6),
         "byte 0x7f at column 1 is not text"},
    };
    for (const auto& c : cases) {
        std::string problem;
        EXPECT_EQ(StartsWithHeader(c.start, problem), c.problem == nullptr) << c.name;
        // The message is looked at just for refused starts.
        if (c.problem) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
        }
    }
}

// The process-provider bridge's line protocol: any byte but a quote or a
// backslash stands for itself there.
TEST(NumberAndText, ParsesANumberAndAnEscapedText)
{
    // The second row reads as a, tab, b, quote, c, backslash, A, since \x41 is the letter A. A raw
    // é or 0x01 passes here, although a recording refuses such bytes. A backslash as the last byte
    // counts as a missing closing quote, not as an unknown escape.
    static const struct {
        const char* line;
        bool parses;
        std::int32_t number;
        std::string text;  // or the problem
    } cases[] = {
        {"7 \"12.50\"", true, 7, "12.50"},
        {"-3 \"a\\tb\\\"c\\\\\\x41\"", true, -3, "a\tb\"c\\A"},
        {"0 \"caf\xc3\xa9\x01\"", true, 0, "caf\xc3\xa9\x01"},
        {"2 \"\"", true, 2, ""},
        {"x \"a\"", false, 0, "expected a number, a whole number"},
        {"99999999999 \"a\"", false, 0, "a number is out of the 32-bit range"},
        {"7\"a\"", false, 0, "expected one space after the number"},
        {"7  \"a\"", false, 0, "expected the text in double quotes"},
        {"7 \"abc", false, 0, "the text has no closing quote"},
        {"7 \"abc\\", false, 0, "the text has no closing quote"},
        {"7 \"a\\x00\"", false, 0, "the text holds \\x00: a text ends at its NUL"},
        {"7 \"a\\x4\"", false, 0, "\\x in the text needs two hex digits"},
        {"7 \"a\\q\"", false, 0, "unknown escape \\q in the text"},
        {"7 \"a\" more", false, 0, "unexpected text after the closing quote"},
    };
    for (const auto& c : cases) {
        std::int32_t number = 0;
        std::string text;
        std::string problem;
        // The outcome is asserted first because it decides what c.text means: the parsed text on
        // success, a part of the problem on failure.
        ASSERT_EQ(ParseNumberAndText(c.line, number, text, problem), c.parses) << c.line;
        if (c.parses) {
            EXPECT_EQ(number, c.number) << c.line;
            EXPECT_EQ(text, c.text) << c.line;
        } else {
            EXPECT_NE(problem.find(c.text), std::string::npos) << c.line << ": " << problem;
        }
    }
}

TEST(ReplayMode, TakesTheThreeNamesAndOnceByDefault)
{
    // A null pointer and an empty string both give Once. Names are matched by exact case, so
    // Strict is refused, and the mode in a refused row is not compared.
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

// Builds a Replay by writing the calls as text and parsing them back, so the replay tests also
// pass through the format. The recording is moved into the Replay, which then answers on its own.
Replay Loaded(const std::vector<RecordedCall>& calls, ReplayMode mode)
{
    std::string text = Header;
    for (const RecordedCall& call : calls) AppendRecord(text, call);
    Recording recording;
    std::size_t badLine = 0;
    std::string problem;
    EXPECT_TRUE(recording.Parse(text, badLine, problem)) << badLine << ": " << problem;
    return Replay(std::move(recording), mode);
}

// Each expected answer is the reply, or "!" and the start of why none.
TEST(Replay, MatchesCallsToRecordsAsTheModeSays)
{
    // Code 2 with input A is recorded twice with different replies, which lets the rows tell the
    // first use from the second and from starting over.
    const std::vector<RecordedCall> recorded{
        {1, "A+B+", 0, "2 listed", ReplyMark::None},
        {2, "A", 0, "1.00", ReplyMark::None},
        {2, "B", 1, "unknown symbol", ReplyMark::None},
        {2, "A", 0, "1.50", ReplyMark::None},
    };
    // In the last row the second call asks for B where A is due. The refusal does not advance the
    // position, so the A that follows still gets 1.00. Call numbers in the messages count from 1.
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
        // Answering uses up records or moves the position, so each row needs a fresh Replay.
        Replay replay = Loaded(recorded, c.mode);
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            std::string why;
            Recording::Call call;
            // A reply and a refusal are folded into one string, so a single comparison covers both
            // and a wrong kind of outcome shows up in the failure text.
            std::string answer = replay.Answer(c.calls[i].first, c.calls[i].second, call, why)
                                     ? std::string(call.reply)
                                     : "!" + why;
            EXPECT_EQ(answer, c.answers[i]) << c.name << ", call " << i + 1;
        }
    }
}

// Enough distinct calls that the index grows many times over, with codes
// and inputs that differ by one byte.
TEST(Replay, FindsEachOfManyCallsItsOwnRecordsInOrder)
{
    // Makes 30000 records for 10000 distinct calls, three for each. The reply names symbol and
    // round, as in 17/2, and the result repeats the code, so an answer taken from the wrong record
    // shows in one of them.
    std::vector<RecordedCall> recorded;
    const int symbols = 5000;
    for (int round = 0; round < 3; ++round)
        for (int symbol = 0; symbol < symbols; ++symbol)
            for (std::int32_t code : {2, 3})
                recorded.push_back({code, "S" + std::to_string(symbol), code,
                                    std::to_string(symbol) + "/" + std::to_string(round),
                                    ReplyMark::None});
    for (ReplayMode mode : {ReplayMode::Once, ReplayMode::Repeat}) {
        Replay replay = Loaded(recorded, mode);
        // Four rounds against three recorded: in Once mode the last must be refused, in Repeat
        // mode it starts over, as 3 % 3 is round 0. Symbols and codes are asked for in the reverse
        // of the recorded order, so position in the recording cannot stand in for the lookup.
        for (int round = 0; round < 4; ++round)
            for (int symbol = symbols - 1; symbol >= 0; --symbol)
                for (std::int32_t code : {3, 2}) {
                    Recording::Call call;
                    std::string why;
                    bool answered = replay.Answer(code, "S" + std::to_string(symbol), call, why);
                    if (round == 3 && mode == ReplayMode::Once) {
                        ASSERT_FALSE(answered) << symbol;
                        EXPECT_NE(why.find("its 3 recorded replies were used"), std::string::npos);
                        continue;
                    }
                    ASSERT_TRUE(answered) << why;
                    EXPECT_EQ(call.result, code);
                    // Asserted so that the first wrong reply ends the test, instead of one fault
                    // being reported for up to 40000 calls per mode.
                    ASSERT_EQ(call.reply, std::to_string(symbol) + "/" + std::to_string(round % 3))
                        << "code " << code << ", symbol " << symbol << ", round " << round;
                }
    }
}

TEST(Replay, CutsAnyReplyToTheContractsLimit)
{
    // These are the limits for unterminated replies less one byte for the NUL: 256 - 1 for code 1,
    // 255 - 1 for the others.
    static const struct {
        std::int32_t code;
        std::size_t longest;
    } cases[] = {{1, 255}, {2, 254}, {7, 254}};
    const std::string reply(1000, '7');
    for (const auto& c : cases) {
        // Larger than the whole 1000-byte reply, so a reply that was not cut would still land
        // inside the array and be caught by the checks.
        char output[1100];
        std::memset(output, '#', sizeof output);
        WriteReply(output, c.code, reply);
        EXPECT_EQ(std::strlen(output), c.longest) << "code " << c.code;
        // The NUL is at index longest, so the next byte is the first that must be untouched. For
        // code 1 that is index 256.
        EXPECT_EQ(output[c.longest + 1], '#') << "code " << c.code;
    }
}

}  // namespace
