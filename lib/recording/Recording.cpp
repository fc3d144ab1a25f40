#include "Recording.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "ProviderContract.h"
#include "QuotedLine.h"
#include "TextEscape.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Copies `length` bytes to `to` from later in the same buffer: the short
// texts most records hold byte by byte, without a call.
inline void MoveBack(char* to, const char* from, std::size_t length)
{
    if (length > 16) {
        std::memmove(to, from, length);
        return;
    }
    for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
}

inline bool SameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return std::memcmp(a.data(), b.data(), a.size()) == 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Where a quoted text of bytes that stand for themselves ends, at its
// closing quote, or null.
inline const char* QuickText(const char* data, const char* at, const char* end)
{
    if (at >= end || *at != '"') return nullptr;
    const char* close = at + 1 + PlainRun(data, at + 1 - data, end - data);
    return close < end && *close == '"' ? close : nullptr;
}

// The common record, whole at `at`: numbers, texts with no escape, no
// mark, and its line's end right after it. Anything else, right or wrong,
// is left to ReadRecord. Nothing is written until the line is known good,
// so that ReadRecord can read it again.
bool QuickRecord(char* data, std::size_t& at, std::size_t size, std::size_t& out,
                 ParsedRecord& record)
{
    const char* end = data + size;
    const char* input = ReadNumber(data + at, end, record.code);
    if (!input || input + 1 >= end || *input++ != ' ') return false;
    const char* inputEnd = QuickText(data, input, end);
    if (!inputEnd || inputEnd + 2 >= end || inputEnd[1] != ' ') return false;
    const char* reply = ReadNumber(inputEnd + 2, end, record.result);
    if (!reply || reply + 1 >= end || *reply++ != ' ') return false;
    const char* replyEnd = QuickText(data, reply, end);
    if (!replyEnd) return false;
    const char* next = replyEnd + 1;
    if (next < end && *next == '\r') ++next;
    if (next < end && *next++ != '\n') return false;
    if (next == end && next[-1] == '\r') return false;  // a carriage return ends no line

    record.inputLength = static_cast<std::size_t>(inputEnd - input - 1);
    record.replyLength = static_cast<std::size_t>(replyEnd - reply - 1);
    record.input = out;
    MoveBack(data + out, input + 1, record.inputLength);
    out += record.inputLength;
    record.reply = out;
    MoveBack(data + out, reply + 1, record.replyLength);
    out += record.replyLength;
    record.mark = ReplyMark::None;
    at = static_cast<std::size_t>(next - data);
    return true;
}

void NoRecord(std::string& why, std::int32_t code, std::string_view input)
{
    why = "no recorded reply for " + ShownCall(code, input);
}

template <class Word>
Word Load(const char* at)
{
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

inline std::uint32_t Hash(std::int32_t code, std::string_view input)
{
    // Eight bytes at a time, each word mixed in by a multiply; the last
    // word, and the words of a short input, may overlap.
    constexpr std::uint64_t mix = 0x9E3779B97F4A7C15u;
    const char* at = input.data();
    const std::size_t size = input.size();
    std::uint64_t hash = (static_cast<std::uint32_t>(code) ^ (std::uint64_t(size) << 32)) * mix;
    if (size >= 8) {
        for (std::size_t word = 0; word + 8 < size; word += 8) {
            hash = (hash ^ Load<std::uint64_t>(at + word)) * mix;
            hash ^= hash >> 29;
        }
        hash = (hash ^ Load<std::uint64_t>(at + size - 8)) * mix;
    } else if (size >= 4) {
        hash = (hash ^ Load<std::uint32_t>(at) ^
                (std::uint64_t(Load<std::uint32_t>(at + size - 4)) << 32)) *
               mix;
    } else if (size > 0) {
        hash = (hash ^ static_cast<unsigned char>(at[0]) ^
                (static_cast<unsigned char>(at[size / 2]) << 8) ^
                (std::uint64_t(static_cast<unsigned char>(at[size - 1])) << 16)) *
               mix;
    }
    hash ^= hash >> 29;
    hash *= 0xBF58476D1CE4E5B9u;
    return static_cast<std::uint32_t>(hash >> 32);
}

// How many lines `text` has, a last one without a newline included.
// Sixteen bytes at a time where the processor compares them at once: a
// count per byte position, summed before any can pass 255.
std::size_t LineCount(std::string_view text)
{
    std::size_t lines = 1;
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    while (at + 16 <= text.size()) {
        __m128i counts = _mm_setzero_si128();
        for (int step = 0; step < 255 && at + 16 <= text.size(); ++step, at += 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(bytes, newline));
        }
        __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        lines += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    }
#endif
    for (; at < text.size(); ++at) lines += text[at] == '\n';
    return lines;
}

}  // namespace

void AppendRecord(std::string& out, const RecordedCall& call)
{
    char number[16];
    out.append(number, std::to_chars(number, number + sizeof number, call.code).ptr);
    out += " \"";
    AppendEscaped(out, call.input);
    out += "\" ";
    out.append(number, std::to_chars(number, number + sizeof number, call.result).ptr);
    out += " \"";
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
    records_.clear();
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
    entries_.reserve(LineCount(text));

    char* data = &text[0];
    const std::size_t size = text.size();
    std::size_t at = text.compare(0, ByteOrderMark.size(), ByteOrderMark) == 0 ? 3 : 0;
    std::size_t out = 0;
    std::size_t lineNumber = 0;
    do {
        ++lineNumber;
        // Most lines are this, and find their own end.
        ParsedRecord quick;
        const std::size_t quickOut = out;
        out += Numbers;
        if (lineNumber > 1 && QuickRecord(data, at, size, out, quick)) {
            std::memcpy(data + quickOut, &quick.code, 4);
            std::memcpy(data + quickOut + 4, &quick.result, 4);
            entries_.push_back({static_cast<std::uint32_t>(quickOut),
                                static_cast<std::uint32_t>(quick.inputLength),
                                static_cast<std::uint32_t>(ReplyMark::None)});
            continue;
        }
        out = quickOut;
        const void* newline = std::memchr(data + at, '\n', size - at);
        std::size_t end = newline ? static_cast<const char*>(newline) - data : size;
        std::size_t next = newline ? end + 1 : size;
        std::size_t lineEnd = end > at && data[end - 1] == '\r' ? end - 1 : end;
        std::string_view line(data + at, lineEnd - at);

        bool ok = true;
        const std::size_t lineOut = out;
        if (lineNumber == 1) {
            ok = HeaderLine(line, problem);
        } else if (line.empty() || line[0] == '#') {
            ok = AllText(line, problem);
        } else {
            // The numbers go in front of the texts once the line is read:
            // the header line and every line before left more than room.
            ParsedRecord record;
            out += Numbers;
            ok = ReadRecord(data, at, lineEnd, out, record, problem);
            std::size_t limit = nvx::ReplyLimit(record.code);
            if (ok && record.mark == ReplyMark::Unterminated && record.replyLength != limit) {
                problem = "an unterminated reply to code " + std::to_string(record.code) +
                          " is the whole " + std::to_string(limit) +
                          "-byte reply the client got; this one has " +
                          std::to_string(record.replyLength) + " bytes";
                ok = false;
            }
            if (ok) {
                std::memcpy(data + lineOut, &record.code, 4);
                std::memcpy(data + lineOut + 4, &record.result, 4);
                entries_.push_back({static_cast<std::uint32_t>(lineOut),
                                    static_cast<std::uint32_t>(record.inputLength),
                                    static_cast<std::uint32_t>(record.mark)});
            }
        }
        if (!ok) {
            badLine = lineNumber;
            // A record cut short by a crash: the records before it stand,
            // and what it decoded goes.
            if (!newline && lineNumber > 1) {
                out = lineOut;
                break;
            }
            entries_.clear();
            return false;
        }
        at = next;
    } while (at < size);

    // Shorter, in the same buffer: no copy.
    text.resize(out);
    records_ = std::move(text);
    return true;
}

Recording::Call Recording::At(std::size_t index) const
{
    const Entry& entry = entries_[index];
    const char* record = records_.data() + entry.offset;
    const char* input = record + Numbers;
    const char* reply = input + entry.inputLength;
    const char* end = records_.data() +
                      (index + 1 < entries_.size() ? entries_[index + 1].offset : records_.size());
    Call call;
    std::memcpy(&call.code, record, 4);
    std::memcpy(&call.result, record + 4, 4);
    call.input = {input, entry.inputLength};
    call.reply = {reply, static_cast<std::size_t>(end - reply)};
    call.mark = static_cast<ReplyMark>(entry.mark);
    return call;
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
        std::uint32_t record = table_[slot];
        if (record == None) return slot;
        record &= ~Used;
        if (recording_.Code(record) == code && SameText(recording_.Input(record), input))
            return slot;
    }
}

void Replay::Rebuild(std::size_t size)
{
    std::vector<std::uint32_t> old(size, None);
    old.swap(table_);
    for (std::uint32_t moved : old)
        if (moved != None) table_[Slot(recording_.Code(moved), recording_.Input(moved))] = moved;
}

void Replay::Index()
{
    const std::size_t count = recording_.Size();
    next_.assign(count, None);
    table_.assign(16, None);
    std::size_t distinct = 0;
    // While the rings are made, a slot holds the last record of its ring,
    // whose link leads to the first.
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t code = recording_.Code(i);
        std::string_view input = recording_.Input(i);
        std::size_t slot = Slot(code, input);
        // At most three quarters full, so that a lookup probes a slot or two.
        if (table_[slot] == None && ++distinct * 4 > table_.size() * 3) {
            Rebuild(table_.size() * 2);
            slot = Slot(code, input);
        }
        std::uint32_t& last = table_[slot];
        const std::uint32_t record = static_cast<std::uint32_t>(i);
        if (last == None) {
            next_[i] = record | Wrap;
        } else {
            next_[i] = next_[last];
            next_[last] = record;
        }
        last = record;
    }
    for (std::uint32_t& slot : table_)
        if (slot != None) slot = next_[slot] & ~Wrap;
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

    std::uint32_t& slot = table_[Slot(code, input)];
    if (slot == None) {
        NoRecord(why, code, input);
        return false;
    }
    if (slot & Used) {
        const std::uint32_t last = slot & ~Used;
        std::size_t used = 1;
        for (std::uint32_t i = next_[last] & ~Wrap; i != last; i = next_[i] & ~Wrap) ++used;
        NoRecord(why, code, input);
        why += ": its " + std::to_string(used) + " recorded replies were used";
        return false;
    }
    const std::uint32_t record = slot;
    answer = recording_.At(record);
    const std::uint32_t next = next_[record];
    if (!(next & Wrap)) {
        slot = next;
    } else {
        slot = mode_ == ReplayMode::Repeat ? next & ~Wrap : record | Used;
    }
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
