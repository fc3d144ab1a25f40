/*
 * Turns recorded calls into lines of text and back, and picks the record that answers a replayed
 * call. Writing and parsing mirror each other: what AppendRecord puts down through AppendEscaped
 * is what LineParser reads field by field, after ParseRecording has split the text and checked its
 * bytes. Replay then takes the parsed calls and answers by position or by a lookup on code and
 * input. It counts what it has handed out, so an answer depends on the calls before it. Parse
 * errors and unanswered calls come back as a false or null result with a message.
 */
#include "Recording.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "ProviderContract.h"

namespace {

const char HexDigits[] = "0123456789abcdef";

// Space to tilde. Tab, DEL (0x7f) and bytes from 0x80 up fail, so AppendEscaped escapes them and
// ParseRecording refuses them raw.
bool IsText(unsigned char c)
{
    return c >= 0x20 && c < 0x7f;
}

// Gives -1 for anything but a hex digit. Capitals are accepted for lines edited by hand, though
// HexByte writes lower case.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char* MarkWord(ReplyMark mark)
{
    return mark == ReplyMark::Overrun ? "overrun" : "unterminated";
}

// The parameter is unsigned so that the shift gives 0 to 15; a negative char would index before
// the table. 0xa5 gives "a5".
std::string HexByte(unsigned char c)
{
    return {HexDigits[c >> 4], HexDigits[c & 15]};
}

// Reads one record line, left to right; the first thing out of place
// becomes `problem`.
class LineParser {
public:
    // Keeps only a view, so the line must outlive the parser. The position never moves back: use
    // one parser per line.
    explicit LineParser(std::string_view line) : line_(line) {}

    bool Parse(RecordedCall& call, std::string& problem)
    {
        // The && chain stops at the first failure, so the message is about the leftmost error and
        // `call` may be left half filled.
        bool ok = Number("the request code", call.code) && Space("the code") &&
                  Text("the input", call.input) && Space("the input") &&
                  Number("the result", call.result) && Space("the result") &&
                  Text("the reply", call.reply) && Mark(call.mark);
        if (!ok) problem = problem_;
        return ok;
    }

    bool ParseNumberAndText(std::int32_t& number, std::string& text, std::string& problem)
    {
        bool ok = Number("a number", number) && Space("the number") && Text("the text", text);
        // Parse leaves the end of the line to Mark; a line without a mark needs its own check.
        if (ok && at_ != line_.size()) ok = Fail("unexpected text after the closing quote");
        if (!ok) problem = problem_;
        return ok;
    }

private:
    bool Fail(const std::string& problem)
    {
        problem_ = problem;
        return false;
    }

    bool Number(const char* what, std::int32_t& value)
    {
        const char* begin = line_.data() + at_;
        const char* end = line_.data() + line_.size();
        // from_chars takes a minus sign but skips no blanks and accepts no plus, so " 1" and "+1"
        // are refused. 2147483648 has digits but does not fit, hence the separate message above
        // the general one.
        std::from_chars_result parsed = std::from_chars(begin, end, value);
        if (parsed.ec == std::errc::result_out_of_range)
            return Fail(std::string(what) + " is out of the 32-bit range");
        if (parsed.ec != std::errc() || parsed.ptr == begin)
            return Fail(std::string("expected ") + what + ", a whole number");
        at_ += static_cast<std::size_t>(parsed.ptr - begin);
        return true;
    }

    bool Space(const char* after)
    {
        // Takes exactly one space; a second is left for the next field, which refuses it.
        if (at_ < line_.size() && line_[at_] == ' ') {
            ++at_;
            return true;
        }
        return Fail(std::string("expected one space after ") + after);
    }

    bool Text(const char* what, std::string& text)
    {
        if (at_ >= line_.size() || line_[at_] != '"')
            return Fail(std::string("expected ") + what + " in double quotes");
        ++at_;
        text.clear();
        // Stops at an unescaped quote or at the end of the line; the check after the loop tells
        // which. Escaped quotes are consumed inside.
        while (at_ < line_.size() && line_[at_] != '"') {
            char c = line_[at_++];
            if (c != '\\') {
                text += c;
                continue;
            }
            // A backslash ending the line leaves the loop here and is reported as a missing
            // closing quote.
            if (at_ >= line_.size()) break;
            char escape = line_[at_++];
            switch (escape) {
                case '\\':
                case '"':
                    text += escape;
                    break;
                case 'n':
                    text += '\n';
                    break;
                case 'r':
                    text += '\r';
                    break;
                case 't':
                    text += '\t';
                    break;
                case 'x': {
                    // The position is already past the 'x'. A digit beyond the end of the line
                    // counts as -1, so a cut escape fails without reading outside the view. For
                    // \x41 the digits 4 and 1 give 65, 'A'.
                    int high = at_ < line_.size() ? HexValue(line_[at_]) : -1;
                    int low = at_ + 1 < line_.size() ? HexValue(line_[at_ + 1]) : -1;
                    if (high < 0 || low < 0)
                        return Fail(std::string("\\x in ") + what + " needs two hex digits");
                    if (high == 0 && low == 0)
                        return Fail(std::string(what) + " holds \\x00: a text ends at its NUL");
                    text += static_cast<char>(high * 16 + low);
                    at_ += 2;
                    break;
                }
                default:
                    return Fail(std::string("unknown escape \\") + escape + " in " + what +
                                " (use \\\\, \\\", \\n, \\r, \\t or \\xHH)");
            }
        }
        if (at_ >= line_.size()) return Fail(std::string(what) + " has no closing quote");
        ++at_;
        return true;
    }

    bool Mark(ReplyMark& mark)
    {
        // Compares the whole remainder without advancing, so this must be the last field. Even one
        // trailing space after the reply or the mark is an error.
        std::string_view rest = line_.substr(at_);
        mark = ReplyMark::None;
        if (rest.empty()) return true;
        for (ReplyMark known : {ReplyMark::Overrun, ReplyMark::Unterminated})
            if (rest == std::string(" ") + MarkWord(known)) {
                mark = known;
                return true;
            }
        return Fail("unexpected text after the reply: " + std::string(rest.substr(0, 40)) +
                    " (a mark is \"overrun\" or \"unterminated\")");
    }

    std::string_view line_;
    std::size_t at_ = 0;
    std::string problem_;
};

void Describe(std::string& out, std::int32_t code, std::string_view input)
{
    out += "code " + std::to_string(code) + " ";
    AppendEscaped(out, input);
}

void NoRecord(std::string& why, std::int32_t code, std::string_view input)
{
    // Replaces whatever `why` held; Answer may then append the reason.
    why = "no recorded reply for ";
    Describe(why, code, input);
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text)
{
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        // Must come before the IsText test: both characters are printable and would otherwise go
        // out bare, ending the text early or starting a false escape.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (IsText(byte)) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            // Always two digits, so a digit that follows in the text is not absorbed: byte 1 and
            // then '2' becomes \x012, which reads back as the same two characters.
            out += "\\x" + HexByte(byte);
        }
    }
}

void AppendRecord(std::string& out, const RecordedCall& call)
{
    out += std::to_string(call.code) + " \"";
    AppendEscaped(out, call.input);
    out += "\" " + std::to_string(call.result) + " \"";
    AppendEscaped(out, call.reply);
    out += '"';
    // The space belongs to the mark. Written without one, it would make the line unreadable to
    // LineParser.
    if (call.mark != ReplyMark::None) {
        out += ' ';
        out += MarkWord(call.mark);
    }
    out += '\n';
}

bool ParseRecording(std::string_view text, std::vector<RecordedCall>& calls, std::size_t& badLine,
                    std::string& problem)
{
    calls.clear();
    std::size_t lineNumber = 0;
    std::size_t at = 0;
    while (at < text.size() || lineNumber == 0) {
        ++lineNumber;
        // Set before any check, so every failure below already carries its line number. Success
        // resets it to 0.
        badLine = lineNumber;
        std::size_t end = text.find('\n', at);
        // A last line without its newline is refused even if it looks complete, since a cut reply
        // or number could still parse.
        if (end == std::string_view::npos) {
            problem = lineNumber == 1 && text.empty()
                          ? "the file is empty; a recording starts with \"" +
                                std::string(RecordingHeader) + "\""
                          : "the line has no end: the recording is truncated";
            return false;
        }
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // Has to precede the byte check, which would refuse the '\r'.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Covers the header and comment lines too, and counts columns from 1. Later messages can
        // therefore quote pieces of the line as plain text.
        for (std::size_t column = 0; column < line.size(); ++column) {
            unsigned char c = static_cast<unsigned char>(line[column]);
            if (!IsText(c)) {
                std::string hex = HexByte(c);
                problem = "byte 0x" + hex + " at column " + std::to_string(column + 1) +
                          " is not text (inside quotes, write it as \\x" + hex + ")";
                return false;
            }
        }
        if (lineNumber == 1) {
            if (line == RecordingHeader) continue;
            const std::string_view family = "NVX recording ";
            // "NVX recording 2" is reported as unknown version 2; a line without the prefix is not
            // taken for a recording at all.
            problem = line.substr(0, family.size()) == family
                          ? "format version " + std::string(line.substr(family.size(), 20)) +
                                " is not known; this player reads \"" +
                                std::string(RecordingHeader) + "\""
                          : "not an NVX recording: the first line must be \"" +
                                std::string(RecordingHeader) + "\"";
            return false;
        }
        // Comes after the header test, so no blank line or comment may precede the header. '#'
        // counts only in the first column.
        if (line.empty() || line[0] == '#') continue;
        RecordedCall call;
        if (!LineParser(line).Parse(call, problem)) return false;
        calls.push_back(std::move(call));
    }
    badLine = 0;
    return true;
}

bool ParseNumberAndText(std::string_view line, std::int32_t& number, std::string& text,
                        std::string& problem)
{
    return LineParser(line).ParseNumberAndText(number, text, problem);
}

// Names match exactly, case included. An unknown name leaves `mode` unset.
bool ParseReplayMode(const char* text, ReplayMode& mode)
{
    static const struct {
        const char* name;
        ReplayMode mode;
    } modes[] = {{"", ReplayMode::Once},
                 {"once", ReplayMode::Once},
                 {"strict", ReplayMode::Strict},
                 {"repeat", ReplayMode::Repeat}};
    for (const auto& known : modes)
        if (std::strcmp(text ? text : "", known.name) == 0) {
            mode = known.mode;
            return true;
        }
    return false;
}

Replay::Replay(std::vector<RecordedCall> calls, ReplayMode mode)
    : calls_(std::move(calls)), mode_(mode)
{
    // Reads calls_, as the parameter has been moved from. Indices go in ascending order, so equal
    // calls are answered in the order they were recorded.
    for (std::size_t i = 0; i < calls_.size(); ++i)
        byCall_[Key(calls_[i].code, calls_[i].input)].indices.push_back(i);
}

// The result refers to key_ and is overwritten by the next call. With the code as decimal digits,
// code 1 with "23" and code 12 with "3" would both give "123".
const std::string& Replay::Key(std::int32_t code, std::string_view input)
{
    // The code's bytes have a fixed width, so no two calls share a key.
    key_.assign(reinterpret_cast<const char*>(&code), sizeof code);
    key_ += input;
    return key_;
}

// The returned pointer leads into calls_, which does not change after construction, so it holds as
// long as the Replay does.
const RecordedCall* Replay::Answer(std::int32_t code, std::string_view input, std::string& why)
{
    if (mode_ == ReplayMode::Strict) {
        if (nextInOrder_ == calls_.size()) {
            NoRecord(why, code, input);
            why += ": all " + std::to_string(calls_.size()) + " recorded calls were replayed";
            return nullptr;
        }
        const RecordedCall& expected = calls_[nextInOrder_];
        // A mismatch does not advance nextInOrder_: the next call is compared with the same
        // record. The number in the message counts records, not lines of the file.
        if (expected.code != code || expected.input != input) {
            why = "call " + std::to_string(nextInOrder_ + 1) + " is out of order: expected ";
            Describe(why, expected.code, expected.input);
            why += ", got ";
            Describe(why, code, input);
            return nullptr;
        }
        ++nextInOrder_;
        return &expected;
    }

    auto found = byCall_.find(Key(code, input));
    if (found == byCall_.end()) {
        NoRecord(why, code, input);
        return nullptr;
    }
    // A reference, so that the count of used records persists in the map. Each entry was created
    // with at least one index, so starting over at 0 is valid.
    Records& records = found->second;
    // With two records for a call, `used` is 2 at the third request: Once fails, while Repeat
    // resets it and gives the first record again.
    if (records.used == records.indices.size()) {
        if (mode_ != ReplayMode::Repeat) {
            NoRecord(why, code, input);
            why +=
                ": its " + std::to_string(records.indices.size()) + " recorded replies were used";
            return nullptr;
        }
        records.used = 0;
    }
    return &calls_[records.indices[records.used++]];
}

void WriteReply(char* output, std::int32_t code, std::string_view reply)
{
    // The limit counts the NUL and must be at least 1, or the subtraction wraps. With a limit of
    // 16, at most 15 characters are copied; `output` must have room for the full limit.
    std::size_t length = std::min(reply.size(), nvx::ReplyLimit(code) - 1);
    std::memcpy(output, reply.data(), length);
    output[length] = '\0';
}
