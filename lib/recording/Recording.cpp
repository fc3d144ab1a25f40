#include "Recording.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>

#include "ProviderContract.h"

namespace nvx {

namespace {

const char HexDigits[] = "0123456789abcdef";
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

constexpr bool IsText(unsigned char c)
{
    return c >= 0x20 && c < 0x7f;
}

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

std::string HexByte(unsigned char c)
{
    return {HexDigits[c >> 4], HexDigits[c & 15]};
}

std::string NotText(unsigned char c, std::size_t column)
{
    std::string at = " at column " + std::to_string(column) + " is not text";
    if (c == 0) return "a NUL byte" + at + ", and no text can hold one: a text ends at its NUL";
    std::string hex = HexByte(c);
    return "byte 0x" + hex + at + " (inside quotes, write it as \\x" + hex + ")";
}

// The first byte of `text` that is not text, as a problem; `text` starts at
// column `column` of its line.
bool AllText(std::string_view text, std::string& problem, std::size_t column = 1)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!IsText(static_cast<unsigned char>(text[i]))) {
            problem = NotText(static_cast<unsigned char>(text[i]), column + i);
            return false;
        }
    return true;
}

bool HeaderLine(std::string_view line, std::string& problem)
{
    if (!AllText(line, problem)) return false;
    if (line == RecordingHeader) return true;
    const std::string_view family = "NVX recording ";
    problem = line.substr(0, family.size()) == family
                  ? "format version " + std::string(line.substr(family.size(), 20)) +
                        " is not known; this player reads \"" + std::string(RecordingHeader) + "\""
                  : "not an NVX recording: the first line must be \"" +
                        std::string(RecordingHeader) + "\"";
    return false;
}

struct ParsedRecord {
    std::int32_t code = 0;
    std::int32_t result = 0;
    std::size_t input = 0;
    std::size_t inputLength = 0;
    std::size_t reply = 0;
    std::size_t replyLength = 0;
    ReplyMark mark = ReplyMark::None;
};

// Which bytes stand for themselves in a text: of a recording, and of the
// process provider's lines.
constexpr std::array<bool, 256> PlainBytes(bool textOnly)
{
    std::array<bool, 256> plain{};
    for (int c = 0; c < 256; ++c)
        plain[c] = c != '"' && c != '\\' && (!textOnly || IsText(static_cast<unsigned char>(c)));
    return plain;
}
constexpr std::array<bool, 256> PlainInRecording = PlainBytes(true);
constexpr std::array<bool, 256> PlainInLine = PlainBytes(false);

// Reads one line, data[begin, end), left to right, decoding its texts in
// place: each goes to data[out...], and `out` never passes the byte being
// read. In a recording (`textOnly`) every byte must be text; a byte that
// is not stops the reading where it stands, so the first one anywhere on
// the line is what gets reported.
class LineParser {
public:
    LineParser(char* data, std::size_t begin, std::size_t end, std::size_t& out, bool textOnly)
        : data_(data), begin_(begin), at_(begin), end_(end), out_(out), textOnly_(textOnly)
    {
    }

    bool Record(ParsedRecord& record, std::string& problem)
    {
        bool ok = Number("the request code", record.code) && Space("the code") &&
                  Text("the input", record.input, record.inputLength) && Space("the input") &&
                  Number("the result", record.result) && Space("the result") &&
                  Text("the reply", record.reply, record.replyLength) && Mark(record.mark);
        return ok || Failed(problem);
    }

    bool NumberAndText(std::int32_t& number, std::size_t& text, std::size_t& length,
                       std::string& problem)
    {
        bool ok =
            Number("a number", number) && Space("the number") && Text("the text", text, length);
        if (ok && at_ != end_) ok = Fail("unexpected text after the closing quote");
        return ok || Failed(problem);
    }

private:
    bool Fail(std::string problem)
    {
        problem_ = std::move(problem);
        return false;
    }

    // Every byte before the one being read was read as text.
    bool Failed(std::string& problem)
    {
        if (!textOnly_ || AllText({data_ + at_, end_ - at_}, problem, at_ - begin_ + 1))
            problem = problem_;
        return false;
    }

    bool Number(const char* what, std::int32_t& value)
    {
        const char* begin = data_ + at_;
        std::from_chars_result parsed = std::from_chars(begin, data_ + end_, value);
        if (parsed.ec == std::errc::result_out_of_range)
            return Fail(std::string(what) + " is out of the 32-bit range");
        if (parsed.ec != std::errc() || parsed.ptr == begin)
            return Fail(std::string("expected ") + what + ", a whole number");
        at_ += static_cast<std::size_t>(parsed.ptr - begin);
        return true;
    }

    bool Space(const char* after)
    {
        if (at_ < end_ && data_[at_] == ' ') {
            ++at_;
            return true;
        }
        return Fail(std::string("expected one space after ") + after);
    }

    bool Text(const char* what, std::size_t& text, std::size_t& length)
    {
        if (at_ >= end_ || data_[at_] != '"')
            return Fail(std::string("expected ") + what + " in double quotes");
        ++at_;
        text = out_;
        for (;;) {
            CopyPlain();
            if (at_ >= end_) return Fail(std::string(what) + " has no closing quote");
            if (data_[at_] == '"') break;
            if (data_[at_] != '\\') return Fail("");  // not text: Failed() names it
            if (at_ + 1 >= end_) return Fail(std::string(what) + " has no closing quote");
            char escape = data_[at_ + 1];
            if (textOnly_ && !IsText(static_cast<unsigned char>(escape))) {
                ++at_;
                return Fail("");
            }
            at_ += 2;
            switch (escape) {
                case '\\':
                case '"':
                    data_[out_++] = escape;
                    break;
                case 'n':
                    data_[out_++] = '\n';
                    break;
                case 'r':
                    data_[out_++] = '\r';
                    break;
                case 't':
                    data_[out_++] = '\t';
                    break;
                case 'x': {
                    int high = at_ < end_ ? HexValue(data_[at_]) : -1;
                    int low = at_ + 1 < end_ ? HexValue(data_[at_ + 1]) : -1;
                    if (high < 0 || low < 0)
                        return Fail(std::string("\\x in ") + what + " needs two hex digits");
                    if (high == 0 && low == 0)
                        return Fail(std::string(what) + " holds \\x00: a text ends at its NUL");
                    data_[out_++] = static_cast<char>(high * 16 + low);
                    at_ += 2;
                    break;
                }
                default:
                    return Fail(std::string("unknown escape \\") + escape + " in " + what +
                                " (use \\\\, \\\", \\n, \\r, \\t or \\xHH)");
            }
        }
        ++at_;
        length = out_ - text;
        return true;
    }

    // Copies the bytes that stand for themselves, up to the next quote,
    // backslash or (in a recording) byte that is not text. In locals: the
    // compiler cannot tell the stores into the line from the members.
    void CopyPlain()
    {
        const bool* plain = textOnly_ ? PlainInRecording.data() : PlainInLine.data();
        char* data = data_;
        std::size_t at = at_;
        std::size_t out = out_;
        const std::size_t end = end_;
        while (at < end && plain[static_cast<unsigned char>(data[at])]) data[out++] = data[at++];
        at_ = at;
        out_ = out;
    }

    bool Mark(ReplyMark& mark)
    {
        std::string_view rest(data_ + at_, end_ - at_);
        mark = ReplyMark::None;
        if (rest.empty()) return true;
        for (ReplyMark known : {ReplyMark::Overrun, ReplyMark::Unterminated})
            if (rest[0] == ' ' && rest.substr(1) == MarkWord(known)) {
                mark = known;
                at_ = end_;
                return true;
            }
        return Fail("unexpected text after the reply: " + std::string(rest.substr(0, 40)) +
                    " (a mark is \"overrun\" or \"unterminated\")");
    }

    char* data_;
    std::size_t begin_;
    std::size_t at_;
    std::size_t end_;
    std::size_t& out_;
    bool textOnly_;
    std::string problem_;
};

void Describe(std::string& out, std::int32_t code, std::string_view input)
{
    out += "code " + std::to_string(code) + " ";
    AppendEscaped(out, input);
}

void NoRecord(std::string& why, std::int32_t code, std::string_view input)
{
    why = "no recorded reply for ";
    Describe(why, code, input);
}

std::uint32_t Hash(std::int32_t code, std::string_view input)
{
    std::uint64_t hash = std::hash<std::string_view>()(input);
    hash ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(code)) * 0x9E3779B97F4A7C15u;
    hash *= 0xBF58476D1CE4E5B9u;
    return static_cast<std::uint32_t>(hash >> 32);
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text)
{
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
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
    if (call.mark != ReplyMark::None) {
        out += ' ';
        out += MarkWord(call.mark);
    }
    out += '\n';
}

bool StartsWithHeader(std::string_view start, std::string& problem)
{
    if (start.substr(0, ByteOrderMark.size()) == ByteOrderMark)
        start.remove_prefix(ByteOrderMark.size());
    std::string_view line = start.substr(0, start.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return HeaderLine(line, problem);
}

bool Recording::Parse(std::string text, std::size_t& badLine, std::string& problem)
{
    texts_.clear();
    entries_.clear();
    badLine = 0;
    if (text.size() > RecordingSizeLimit) {
        problem = "the recording is larger than " + std::to_string(RecordingSizeLimit >> 20) +
                  " MiB, the most a player reads";
        return false;
    }
    if (text.empty()) {
        badLine = 1;
        problem =
            "the file is empty; a recording starts with \"" + std::string(RecordingHeader) + "\"";
        return false;
    }
    entries_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);

    char* data = &text[0];
    const std::size_t size = text.size();
    std::size_t at = text.compare(0, ByteOrderMark.size(), ByteOrderMark) == 0 ? 3 : 0;
    std::size_t out = 0;
    std::size_t lineNumber = 0;
    do {
        ++lineNumber;
        const void* newline = std::memchr(data + at, '\n', size - at);
        std::size_t end = newline ? static_cast<const char*>(newline) - data : size;
        std::size_t next = newline ? end + 1 : size;
        std::size_t lineEnd = end > at && data[end - 1] == '\r' ? end - 1 : end;
        std::string_view line(data + at, lineEnd - at);

        bool ok = true;
        if (lineNumber == 1) {
            ok = HeaderLine(line, problem);
        } else if (line.empty() || line[0] == '#') {
            ok = AllText(line, problem);
        } else {
            ParsedRecord record;
            ok = LineParser(data, at, lineEnd, out, true).Record(record, problem);
            std::size_t limit = nvx::ReplyLimit(record.code);
            if (ok && record.mark == ReplyMark::Unterminated && record.replyLength != limit) {
                problem = "an unterminated reply to code " + std::to_string(record.code) +
                          " is the whole " + std::to_string(limit) +
                          "-byte reply the client got; this one has " +
                          std::to_string(record.replyLength) + " bytes";
                ok = false;
            }
            if (ok)
                entries_.push_back({record.code, record.result,
                                    static_cast<std::uint32_t>(record.input),
                                    static_cast<std::uint32_t>(record.inputLength),
                                    static_cast<std::uint32_t>(record.mark)});
        }
        if (!ok) {
            badLine = lineNumber;
            if (!newline && lineNumber > 1)
                problem += " (the last line has no newline: the recording may be truncated)";
            entries_.clear();
            return false;
        }
        at = next;
    } while (at < size);

    texts_.assign(data, out);
    entries_.shrink_to_fit();
    return true;
}

Recording::Call Recording::At(std::size_t index) const
{
    const Entry& entry = entries_[index];
    const char* input = texts_.data() + entry.input;
    const char* reply = input + entry.inputLength;
    const char* end =
        texts_.data() + (index + 1 < entries_.size() ? entries_[index + 1].input : texts_.size());
    return {entry.code,
            {input, entry.inputLength},
            entry.result,
            {reply, static_cast<std::size_t>(end - reply)},
            static_cast<ReplyMark>(entry.mark)};
}

bool ParseRecording(std::string_view text, std::vector<RecordedCall>& calls, std::size_t& badLine,
                    std::string& problem)
{
    calls.clear();
    Recording recording;
    if (!recording.Parse(std::string(text), badLine, problem)) return false;
    calls.reserve(recording.Size());
    for (std::size_t i = 0; i < recording.Size(); ++i) {
        Recording::Call call = recording.At(i);
        calls.push_back(
            {call.code, std::string(call.input), call.result, std::string(call.reply), call.mark});
    }
    return true;
}

bool ParseNumberAndText(std::string_view line, std::int32_t& number, std::string& text,
                        std::string& problem)
{
    std::string buffer(line);
    std::size_t out = 0;
    std::size_t start = 0;
    std::size_t length = 0;
    if (!LineParser(&buffer[0], 0, buffer.size(), out, false)
             .NumberAndText(number, start, length, problem))
        return false;
    text.assign(buffer, start, length);
    return true;
}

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

Replay::Replay(Recording recording, ReplayMode mode) : recording_(std::move(recording)), mode_(mode)
{
    // In recorded order, the next record alone answers.
    if (mode_ != ReplayMode::Strict) Index();
}

std::size_t Replay::Slot(std::int32_t code, std::string_view input) const
{
    const std::size_t size = table_.size();
    // The hash scaled to the table, whatever its size.
    std::size_t slot = static_cast<std::size_t>((std::uint64_t(Hash(code, input)) * size) >> 32);
    for (;; slot = slot + 1 == size ? 0 : slot + 1) {
        const Calls& calls = table_[slot];
        if (calls.first == None) return slot;
        Recording::Call first = recording_.At(calls.first);
        if (first.code == code && first.input == input) return slot;
    }
}

void Replay::Rebuild(std::size_t size)
{
    std::vector<Calls> old(size, Calls{None, None});
    old.swap(table_);
    for (const Calls& moved : old)
        if (moved.first != None) {
            Recording::Call key = recording_.At(moved.first);
            table_[Slot(key.code, key.input)] = moved;
        }
}

void Replay::Index()
{
    const std::size_t count = recording_.Size();
    next_.assign(count, None);
    table_.assign(16, Calls{None, None});
    std::size_t distinct = 0;
    // Backwards, so that each record goes in front of its chain.
    for (std::size_t i = count; i-- > 0;) {
        Recording::Call call = recording_.At(i);
        Calls& calls = table_[Slot(call.code, call.input)];
        if (calls.first != None) next_[i] = calls.first;
        calls.first = calls.unused = static_cast<std::uint32_t>(i);
        // At most three quarters full, so that a lookup probes a slot or two.
        if (next_[i] == None && ++distinct * 4 > table_.size() * 3) Rebuild(table_.size() * 2);
    }
    // Doubling may leave it barely more than a third full.
    std::size_t fitting = std::max<std::size_t>(16, distinct * 4 / 3 + 1);
    if (fitting < table_.size()) Rebuild(fitting);
}

bool Replay::Answer(std::int32_t code, std::string_view input, Recording::Call& answer,
                    std::string& why)
{
    if (mode_ == ReplayMode::Strict) {
        if (nextInOrder_ == recording_.Size()) {
            NoRecord(why, code, input);
            why += ": all " + std::to_string(recording_.Size()) + " recorded calls were replayed";
            return false;
        }
        Recording::Call expected = recording_.At(nextInOrder_);
        if (expected.code != code || expected.input != input) {
            why = "call " + std::to_string(nextInOrder_ + 1) + " is out of order: expected ";
            Describe(why, expected.code, expected.input);
            why += ", got ";
            Describe(why, code, input);
            return false;
        }
        ++nextInOrder_;
        answer = expected;
        return true;
    }

    Calls& calls = table_[Slot(code, input)];
    if (calls.first == None) {
        NoRecord(why, code, input);
        return false;
    }
    if (calls.unused == None) {
        if (mode_ != ReplayMode::Repeat) {
            std::size_t used = 0;
            for (std::uint32_t i = calls.first; i != None; i = next_[i]) ++used;
            NoRecord(why, code, input);
            why += ": its " + std::to_string(used) + " recorded replies were used";
            return false;
        }
        calls.unused = calls.first;
    }
    answer = recording_.At(calls.unused);
    calls.unused = next_[calls.unused];
    return true;
}

void WriteReply(char* output, std::int32_t code, std::string_view reply, ReplyMark mark)
{
    std::size_t limit = nvx::ReplyLimit(code);
    if (mark == ReplyMark::Unterminated) {
        std::memcpy(output, reply.data(), std::min(reply.size(), limit));
        return;
    }
    std::size_t length = std::min(reply.size(), limit - 1);
    std::memcpy(output, reply.data(), length);
    output[length] = '\0';
}

void ReportOnce(const char* message)
{
    static bool reported = false;
    if (reported) return;
    reported = true;
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
}

}  // namespace nvx
