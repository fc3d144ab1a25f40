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
// ("overrun": it wrote past it; "unterminated": no NUL within it). Texts are
// in double quotes; printable ASCII stands for itself except '"' and '\',
// written \" and \\; every other byte is \n, \r, \t or \xHH, so the file is
// ASCII whatever the texts hold. No text holds a NUL: the contract's texts
// end at one. Every line ends with a newline (a "\r" before it is allowed);
// blank lines and lines starting with '#' are comments.
#ifndef NVX_TOOLS_RECORDING_H
#define NVX_TOOLS_RECORDING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

constexpr std::string_view RecordingHeader = "NVX recording 1";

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

// Appends `text` escaped as inside a record's quotes.
void AppendEscaped(std::string& out, std::string_view text);

// Parses a whole recording, header included. On failure `badLine` is the
// first bad line's number (from 1) and `problem` says what is wrong there.
bool ParseRecording(std::string_view text, std::vector<RecordedCall>& calls, std::size_t& badLine,
                    std::string& problem);

// Parses a line `NUMBER "TEXT"` (a decimal 32-bit integer, one space, a text
// escaped as in a record), the shape of a process provider's requests and
// replies; no newline.
bool ParseNumberAndText(std::string_view line, std::int32_t& number, std::string& text,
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
    Replay(std::vector<RecordedCall> calls, ReplayMode mode);

    // The record that answers this call, or null with `why` saying why none
    // does. Looking a call up costs the same whatever the recording's size.
    const RecordedCall* Answer(std::int32_t code, std::string_view input, std::string& why);

private:
    struct Records {
        std::vector<std::size_t> indices;
        std::size_t used = 0;
    };
    const std::string& Key(std::int32_t code, std::string_view input);

    std::vector<RecordedCall> calls_;
    ReplayMode mode_;
    std::unordered_map<std::string, Records> byCall_;
    std::size_t nextInOrder_ = 0;
    std::string key_;
};

// Writes `reply` and its NUL into `output`, cut to the limit for `code`.
void WriteReply(char* output, std::int32_t code, std::string_view reply);

#endif
