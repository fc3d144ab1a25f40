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

template <class Word>
Word Load(const char* at)
{
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// The bytes of block[0, 32) that a quick record holds only where its
// syntax puts them, as the bits of a mask (byte i, bit i): '"', '\' and
// every byte that is not printable ASCII, a line's end among them.
inline std::uint64_t SpecialBytes(const char* block)
{
    std::uint64_t mask = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i one = _mm_set1_epi8(1);
    const __m128i space = _mm_set1_epi8(' ');
    for (int part = 0; part < 2; ++part) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
        // One more than a printable byte is above ' ' as a signed byte; one
        // more than any other is not (DEL wraps round, and from 0x80 up all
        // are negative).
        const __m128i printable = _mm_cmpgt_epi8(_mm_add_epi8(bytes, one), space);
        const __m128i plain = _mm_andnot_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            printable);
        mask |= std::uint64_t(static_cast<std::uint16_t>(~_mm_movemask_epi8(plain))) << (16 * part);
    }
#else
    for (int i = 0; i < 32; ++i)
        mask |= std::uint64_t(!PlainInEscaped[static_cast<unsigned char>(block[i])]) << i;
#endif
    return mask;
}

// Takes the lowest bit of `mask` off, and gives its place, or 64 when
// there is none.
inline std::size_t TakeLowest(std::uint64_t& mask)
{
    if (!mask) return 64;
    const std::size_t lowest = static_cast<std::size_t>(__builtin_ctzll(mask));
    mask &= mask - 1;
    return lowest;
}

// Whether `mask` has four bits or fewer.
inline bool AtMostFourBits(std::uint64_t mask)
{
    for (int bit = 0; bit < 4; ++bit) mask &= mask - 1;
    return !mask;
}

// A record's number, [begin, end), not empty: at most nine digits, after
// an optional '-'. A longer one, which may be out of range, is left to
// ReadRecord.
inline bool QuickNumber(const char* begin, const char* end, std::int32_t& value)
{
    // Most are one digit.
    const unsigned first = static_cast<unsigned char>(*begin) - unsigned('0');
    if (end - begin == 1 && first <= 9) {
        value = static_cast<std::int32_t>(first);
        return true;
    }
    const bool negative = *begin == '-';
    begin += negative;
    const std::size_t digits = static_cast<std::size_t>(end - begin);
    if (digits - 1 >= 9) return false;
    std::int32_t magnitude = 0;
    do {
        const unsigned digit = static_cast<unsigned char>(*begin) - unsigned('0');
        if (digit > 9) return false;
        magnitude = magnitude * 10 + static_cast<std::int32_t>(digit);
    } while (++begin < end);
    value = negative ? -magnitude : magnitude;
    return true;
}

// Copies `length` bytes to `to` from later in the same buffer; at least 16
// bytes may be read at `from`. A short text goes in one 16-byte load and
// store: what the store writes past the text, the parse has read already
// (see QuickRecord).
inline void MoveBack(char* to, const char* from, std::size_t length)
{
    if (length <= 16) {
        char block[16];
        std::memcpy(block, from, sizeof block);
        std::memcpy(to, block, sizeof block);
    } else {
        std::memmove(to, from, length);
    }
}

// The common record, whole in the 64 bytes from its line's start at `at`:
// numbers, texts of bytes that stand for themselves, no mark, and its
// line's end right after it. Anything else, right or wrong, is left to
// ReadRecord. Nothing is written until the line is known good, so that
// ReadRecord can read it again.
//
// Every line before leaves at least 16 bytes between `out` and `at` (the
// header line alone does, and no line decodes into more bytes than it
// takes), so the 16-byte stores of MoveBack end before the bytes still to
// be read: the input's before the reply's text, the reply's before the
// next line.
inline bool QuickRecord(char* data, std::size_t size, std::size_t& at, std::size_t& out,
                        ParsedRecord& record)
{
    // The 64 bytes looked at, and 16 more that a text's copy may read: near
    // the text's end, a copy padded with bytes that stand for themselves.
    const char* line = data + at;
    char tail[64 + 16];
    const char* window = line;
    if (size - at < sizeof tail) {
        std::memset(tail, 'a', sizeof tail);
        std::memcpy(tail, line, size - at);
        window = tail;
    }
    // Most lines end in the first 32 bytes.
    std::uint64_t special = SpecialBytes(window);
    if (AtMostFourBits(special)) special |= SpecialBytes(window + 32) << 32;
    const std::size_t input = TakeLowest(special);
    const std::size_t inputEnd = TakeLowest(special);
    const std::size_t reply = TakeLowest(special);
    const std::size_t replyEnd = TakeLowest(special);
    const std::size_t lineEnd = TakeLowest(special);
    if (replyEnd == 64 || line[input] != '"' || line[inputEnd] != '"' || line[reply] != '"' ||
        line[replyEnd] != '"')
        return false;
    // The line's end right after the reply, in the window or just past it;
    // a last line without a newline ends where the text does.
    const std::size_t textEnd = size - at;
    std::size_t next;
    if (replyEnd + 1 == textEnd) {
        next = textEnd;
    } else if (lineEnd != replyEnd + 1 && replyEnd + 1 != 64) {
        return false;
    } else if (line[replyEnd + 1] == '\n') {
        next = replyEnd + 2;
    } else if (line[replyEnd + 1] == '\r' && replyEnd + 2 < textEnd && line[replyEnd + 2] == '\n') {
        next = replyEnd + 3;
    } else {
        return false;
    }
    if (input < 2 || line[input - 1] != ' ' || !QuickNumber(line, line + input - 1, record.code))
        return false;
    if (reply < inputEnd + 4 || line[inputEnd + 1] != ' ' || line[reply - 1] != ' ' ||
        !QuickNumber(line + inputEnd + 2, line + reply - 1, record.result))
        return false;

    record.inputLength = inputEnd - input - 1;
    record.replyLength = replyEnd - reply - 1;
    MoveBack(data + out, window + input + 1, record.inputLength);
    out += record.inputLength;
    MoveBack(data + out, window + reply + 1, record.replyLength);
    out += record.replyLength;
    at += next;
    return true;
}

inline bool SameText(std::string_view a, std::string_view b)
{
    const std::size_t size = a.size();
    if (size != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    if (size > 16) return std::memcmp(x, y, size) == 0;
    // Two words that may overlap, as Hash reads them.
    if (size >= 8)
        return Load<std::uint64_t>(x) == Load<std::uint64_t>(y) &&
               Load<std::uint64_t>(x + size - 8) == Load<std::uint64_t>(y + size - 8);
    if (size >= 4)
        return Load<std::uint32_t>(x) == Load<std::uint32_t>(y) &&
               Load<std::uint32_t>(x + size - 4) == Load<std::uint32_t>(y + size - 4);
    return size == 0 || (x[0] == y[0] && x[size / 2] == y[size / 2] && x[size - 1] == y[size - 1]);
}

void NoRecord(std::string& why, std::int32_t code, std::string_view input)
{
    why = "no recorded reply for " + ShownCall(code, input);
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
    entries_.reset();
    size_ = 0;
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
    // Not initialized: each is written before it is used.
    entries_.reset(new Entry[LineCount(text)]);

    char* data = &text[0];
    const std::size_t size = text.size();
    std::size_t at = text.compare(0, ByteOrderMark.size(), ByteOrderMark) == 0 ? 3 : 0;
    std::size_t out = 0;
    std::size_t lineNumber = 0;
    do {
        ++lineNumber;
        // Most lines are the common record, read by a loop of their own.
        if (lineNumber > 1) {
            const std::size_t quick = QuickRecords(data, size, at, out, entries_.get() + size_);
            size_ += quick;
            lineNumber += quick;
            if (at == size) break;
        }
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
                entries_[size_++] = {static_cast<std::uint32_t>(lineOut),
                                     static_cast<std::uint32_t>(record.inputLength),
                                     static_cast<std::uint32_t>(record.mark)};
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
            entries_.reset();
            size_ = 0;
            return false;
        }
        at = next;
    } while (at < size);

    // Shorter, in the same buffer: no copy.
    text.resize(out);
    records_ = std::move(text);
    return true;
}

std::size_t Recording::QuickRecords(char* data, std::size_t size, std::size_t& at, std::size_t& out,
                                    Entry* entries)
{
    std::size_t line = at;
    std::size_t decoded = out;
    std::size_t count = 0;
    ParsedRecord record;
    while (line < size) {
        // Read once, front to back: asked for well ahead, the text is in
        // the cache when it is reached, on processors that would not guess.
        __builtin_prefetch(data + std::min(line + 512, size));
        const std::size_t start = decoded;
        decoded += Numbers;
        if (!QuickRecord(data, size, line, decoded, record)) {
            decoded = start;
            break;
        }
        std::memcpy(data + start, &record.code, 4);
        std::memcpy(data + start + 4, &record.result, 4);
        entries[count++] = {static_cast<std::uint32_t>(start),
                            static_cast<std::uint32_t>(record.inputLength),
                            static_cast<std::uint32_t>(ReplyMark::None)};
    }
    at = line;
    out = decoded;
    return count;
}

Recording::Call Recording::At(std::size_t index) const
{
    const Entry& entry = entries_[index];
    const char* record = records_.data() + entry.offset;
    const char* input = record + Numbers;
    const char* reply = input + entry.inputLength;
    const char* end =
        records_.data() + (index + 1 < size_ ? entries_[index + 1].offset : records_.size());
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

// Inlined wherever used, since indexing calls it once a record.
inline __attribute__((always_inline)) std::size_t Replay::Slot(std::int32_t code,
                                                               std::string_view input) const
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
    next_.clear();
    next_.reserve(count);
    table_.assign(16, None);
    std::size_t distinct = 0;
    // While the rings are made, a slot holds the last record of its ring,
    // whose link leads to the first.
    for (std::size_t i = 0; i < count; ++i) {
        // The records were parsed long before: asked for ahead, as the
        // parse asks for the text.
        if (i + 32 < count) __builtin_prefetch(recording_.Input(i + 32).data());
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
            next_.push_back(record | Wrap);
        } else {
            next_.push_back(next_[last]);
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
