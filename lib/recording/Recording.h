// The recording that the recorder writes and the player answers from: a
// text file a person can read, diff and edit, one call per line.
//
//   NVX recording 1
//   1 "IBM+CSCO+INTC+BRCM+BORL+" 0 "5 listed"
//   2 "IBM" 0 "126.54"
//   2 "XYZ" 1 "unknown symbol"
//   2 "CSCO" 0 "99999" overrun
//
// A record is the request code, the input, the result and the reply the
// client was given, and a mark when the provider broke the reply's limit
// ("overrun": it wrote past it, and the client got the reply cut to fit;
// "unterminated": no NUL within it, and the client got all of it, exactly
// the limit's bytes, as the provider left them). Texts are in double
// quotes; printable ASCII stands for itself except '"' and '\', written \"
// and \\; every other byte is \n, \r, \t or \xHH (TextEscape.h), so the
// file is ASCII whatever the texts hold. No text holds a NUL: the
// contract's texts end at one. Lines end with a newline, "\r\n" too, and
// the last one may have none; a UTF-8 byte-order mark before the header is
// skipped; blank lines and lines starting with '#' are comments. See
// man/nvx-recording.5.
#ifndef NVX_TOOLS_RECORDING_H
#define NVX_TOOLS_RECORDING_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nvx {

constexpr std::string_view RecordingHeader = "NVX recording 1";
// The largest recording the player reads: a session far longer than any
// client's, and still small enough to hold in memory.
constexpr std::uint64_t RecordingSizeLimit = std::uint64_t(1) << 30;

enum class ReplyMark { None, Overrun, Unterminated };

struct RecordedCall {
    std::int32_t code = 0;
    std::string input;
    std::int32_t result = 0;
    std::string reply;
    ReplyMark mark = ReplyMark::None;
};

// Appends the call's line, newline included.
void AppendRecord(std::string& out, const RecordedCall& call);

// Whether `start`, the first bytes of a file (or all of it), opens with the
// header line; otherwise `problem` says what it opens with.
bool StartsWithHeader(std::string_view start, std::string& problem);

// A parsed recording, held compactly: every record decoded in place into
// the file's own buffer, and an 8-byte entry for each.
class Recording {
public:
    struct Call {
        std::int32_t code;
        std::string_view input;
        std::int32_t result;
        std::string_view reply;
        ReplyMark mark;
    };

    // Parses a whole recording, header included, taking `text` over (its
    // buffer becomes the texts' one). On failure `badLine` is the first bad
    // line's number (from 1) and `problem` says what is wrong there. A bad
    // last line with no newline is a record cut short (a recorder killed
    // while writing it): it is left out, and the parse succeeds with
    // `badLine` and `problem` naming it; otherwise `badLine` is 0.
    bool Parse(std::string text, std::size_t& badLine, std::string& problem);

    Recording() = default;
    Recording(Recording&& other) noexcept { *this = std::move(other); }
    Recording& operator=(Recording&& other) noexcept
    {
        records_ = std::move(other.records_);
        entries_ = std::move(other.entries_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    std::size_t Size() const { return size_; }
    Call At(std::size_t index) const;

    // The code and the input alone, for looking records up.
    std::int32_t Code(std::size_t index) const
    {
        std::int32_t code;
        std::memcpy(&code, records_.data() + entries_[index].offset, sizeof code);
        return code;
    }
    std::string_view Input(std::size_t index) const
    {
        const Entry& entry = entries_[index];
        return {records_.data() + entry.offset + Numbers, entry.inputLength};
    }

private:
    // The records follow one another in recorded order, each its code and
    // its result (4 bytes each, as the machine holds them), its input and
    // its reply: a reply runs from the end of its input to the next record.
    // A record decodes into fewer bytes than its line takes, so each fits
    // in the buffer before the line that is being read.
    static constexpr std::size_t Numbers = 8;
    struct Entry {
        std::uint32_t offset;  // in records_, which is no longer than the file
        std::uint32_t inputLength : 30;
        std::uint32_t mark : 2;
    };

    // Reads the common records from data[at] on, as long as one follows
    // another, into `entries`; returns how many.
    static std::size_t QuickRecords(char* data, std::size_t size, std::size_t& at, std::size_t& out,
                                    Entry* entries);

    std::string records_;
    // As many as the text has lines, made before the parse and left
    // unfilled: the first size_ are the records'.
    std::unique_ptr<Entry[]> entries_;
    std::size_t size_ = 0;
};

// The same parse, into calls that own their texts.
bool ParseRecording(std::string_view text, std::vector<RecordedCall>& calls, std::size_t& badLine,
                    std::string& problem);

// How calls are matched to records:
//   Once    the first unused record with the call's code and input;
//   Strict  the next record in recorded order, which must have them;
//   Repeat  as Once, but a call whose records are all used starts over.
enum class ReplayMode { Once, Strict, Repeat };

// Null or empty is Once; otherwise "once", "strict" or "repeat".
bool ParseReplayMode(const char* text, ReplayMode& mode);

class Replay {
public:
    Replay(Recording recording, ReplayMode mode);

    // The record that answers this call, or false with `why` saying why none
    // does. Looking a call up costs the same whatever the recording's size.
    bool Answer(std::int32_t code, std::string_view input, Recording::Call& answer,
                std::string& why);

private:
    // The records of one code and input form a ring through next_, in
    // recorded order, the last one's link marked Wrap. Each slot of the
    // table holds the next record to answer; once all are used (in once
    // mode), the last one, marked Used.
    static constexpr std::uint32_t None = ~std::uint32_t(0);
    static constexpr std::uint32_t Wrap = std::uint32_t(1) << 31;
    static constexpr std::uint32_t Used = std::uint32_t(1) << 31;

    std::size_t Slot(std::int32_t code, std::string_view input) const;
    void Rebuild(std::size_t size);
    void Index();

    Recording recording_;
    ReplayMode mode_;
    std::vector<std::uint32_t> next_;
    std::vector<std::uint32_t> table_;  // open addressing; None is empty
    std::size_t nextInOrder_ = 0;
};

// Writes `reply` into `output` as the client is to get it, cut to the limit
// for `code`: with its NUL, or, for an unterminated reply, without one.
void WriteReply(char* output, std::int32_t code, std::string_view reply,
                ReplyMark mark = ReplyMark::None);

// Writes `message` and a newline to standard error, the first time only: a
// program that shows no provider's messages still shows why its recorder or
// player failed, once.
void ReportOnce(const char* message);

}  // namespace nvx

#endif
