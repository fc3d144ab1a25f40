#include "Recording.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "ProviderContract.h"
#include "QuotedLine.h"
#include "TextEscape.h"

namespace nvx {

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

const char* MarkWord(ReplyMark mark)
{
    return mark == ReplyMark::Overrun ? "overrun" : "unterminated";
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

bool ReadMark(QuotedLineParser& parser, ReplyMark& mark)
{
    std::string_view rest = parser.Rest();
    mark = ReplyMark::None;
    if (rest.empty()) return true;
    for (ReplyMark known : {ReplyMark::Overrun, ReplyMark::Unterminated})
        if (rest[0] == ' ' && rest.substr(1) == MarkWord(known)) {
            mark = known;
            parser.Finish();
            return true;
        }
    return parser.Fail("unexpected text after the reply: " + std::string(rest.substr(0, 40)) +
                       " (a mark is \"overrun\" or \"unterminated\")");
}

// One record's line, data[begin, end), its texts decoded in place to
// data[out...].
bool ReadRecord(char* data, std::size_t begin, std::size_t end, std::size_t& out,
                ParsedRecord& record, std::string& problem)
{
    QuotedLineParser parser(data, begin, end, out, true);
    bool ok =
        parser.Number("the request code", record.code) && parser.Space("the code") &&
        parser.Text("the input", record.input, record.inputLength) && parser.Space("the input") &&
        parser.Number("the result", record.result) && parser.Space("the result") &&
        parser.Text("the reply", record.reply, record.replyLength) && ReadMark(parser, record.mark);
    return ok || parser.Failed(problem);
}

void NoRecord(std::string& why, std::int32_t code, std::string_view input)
{
    why = "no recorded reply for " + ShownCall(code, input);
}

std::uint32_t Hash(std::int32_t code, std::string_view input)
{
    std::uint64_t hash = std::hash<std::string_view>()(input);
    hash ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(code)) * 0x9E3779B97F4A7C15u;
    hash *= 0xBF58476D1CE4E5B9u;
    return static_cast<std::uint32_t>(hash >> 32);
}

}  // namespace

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
            ok = ReadRecord(data, at, lineEnd, out, record, problem);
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
            why = "call " + std::to_string(nextInOrder_ + 1) + " is out of order: expected " +
                  ShownCall(expected.code, expected.input) + ", got " + ShownCall(code, input);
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
