// The process-provider protocol: a provider in a process of its own,
// spoken to over its standard input and output in ASCII lines, each ending
// in "\n" (a "\r" before it is allowed). Version 2:
//
//   provider:  NVX provider 2                  ready
//              NVX provider 2 error "REASON"   cannot serve; it then ends
//   caller:    ID CODE "INPUT"                 one call
//   provider:  ID RESULT "REPLY"               its answer
//
// ID counts up from 1 in each process, and the reply repeats its request's:
// a line that answers no request outstanding (a log line, a late second
// answer) is seen for what it is instead of being taken for the next reply.
// Version 1 is the same without ids; a caller still serves a process that
// greets "NVX provider 1", but there it cannot tell a stray line from a
// reply.
//
// CODE and RESULT are decimal 32-bit integers; the texts are escaped as in
// recordings (TextEscape.h, QuotedLine.h). At the end of its input the
// provider ends, with status 0. Both sides here (the host that serves a
// library, the bridge and the checker that start a provider process) share
// these helpers.
#ifndef NVX_TOOLS_PROCESS_PROTOCOL_H
#define NVX_TOOLS_PROCESS_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "LineReader.h"
#include "TextEscape.h"

namespace nvx {

constexpr int NewestProtocol = 2;
constexpr int OldestProtocol = 1;

// "NVX provider 2"
std::string Greeting(int version);

// Said by a caller, after its own name, when a process greets with version
// 1: once, since every call is served all the same.
extern const char Version1Notice[];

// No line is longer than this, its "\n" excluded: a reply line holds far
// more than any contract's reply even with every byte escaped, and a peer
// that never ends its line cannot make the other side hold it all.
constexpr std::size_t MaxLineBytes = 64 * 1024;

enum class GreetingKind { Ready, Refused, Wrong };

// Reads a greeting line (no "\n") of any version spoken here, which it
// sets. For Refused, `text` is the reason, escaped (TextEscape.h), since it
// goes on to a person's terminal; for Wrong, `text` says what came instead,
// escaped and cut short.
GreetingKind ParseGreeting(std::string_view line, int& version, std::string& text);

// Appends a whole line, "\n" included: `NUMBER "TEXT"`, the shape of both
// requests and replies in version 1; with `ID ` before it, version 2's
// (none for an empty `id`); and the refusal greeting.
void AppendNumberAndText(std::string& out, std::int32_t number, std::string_view text);
void AppendIdentified(std::string& out, std::string_view id, std::int32_t number,
                      std::string_view text);

// The common line, whose text needs no escape, written at `at`, "\n"
// included, when it fits in the `room` bytes there: its end, else null
// (then AppendIdentified writes it). Inline, and byte by byte for the short
// texts of a call, since a round trip feels every call and copy here.
constexpr std::size_t PlainLineRoom = 256;
inline char* PutPlainLine(char* at, std::size_t room, std::string_view id, std::int32_t number,
                          std::string_view text)
{
    // The id, its space, the number, its space, two quotes and the newline.
    if (id.size() + text.size() + 16 > room) return nullptr;
    for (char c : id) *at++ = c;
    if (!id.empty()) *at++ = ' ';
    char digits[11];
    char* end = digits;
    std::uint32_t magnitude =
        number < 0 ? 0u - static_cast<std::uint32_t>(number) : static_cast<std::uint32_t>(number);
    do {
        *end++ = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) *at++ = '-';
    while (end != digits) *at++ = *--end;
    *at++ = ' ';
    *at++ = '"';
    for (char c : text) {
        if (!PlainInEscaped[static_cast<unsigned char>(c)]) return nullptr;
        *at++ = c;
    }
    *at++ = '"';
    *at++ = '\n';
    return at;
}

void AppendRefusal(std::string& out, int version, std::string_view reason);

// The most digits an id has: enough for any 64-bit count.
constexpr std::size_t MaxIdDigits = 20;

// The id a reply carries when its request's id could not be read: no
// caller ever sends it.
constexpr std::string_view UnreadableId = "0";

// Parses a version 1 line (no "\n"): printable ASCII only, then
// `NUMBER "TEXT"`. `text` is the text unescaped: a view into `line` when
// nothing in it is escaped, which a round trip then does not copy, else
// into `unescaped`. On failure `problem` says what is wrong.
bool ParseNumberAndTextLine(std::string_view line, std::int32_t& number, std::string_view& text,
                            std::string& unescaped, std::string& problem);

// Parses a version 2 line: `ID NUMBER "TEXT"`, ID being 1 to 20 decimal
// digits, kept as they are written; `text` as above. `id` is set as soon as
// it is read, so that a line bad after it can still be answered.
bool ParseIdentifiedLine(std::string_view line, std::string_view& id, std::int32_t& number,
                         std::string_view& text, std::string& unescaped, std::string& problem);

// The common line of either version, with nothing escaped in its text,
// read inline without the care for messages of the parses above, which a
// round trip would feel: false for any other line, which they then read
// or refuse in the same way. `id` is set for version 2 alone.
inline bool ParsePlainLine(std::string_view line, int version, std::string_view& id,
                           std::int32_t& number, std::string_view& text)
{
    const char* at = line.data();
    const char* end = at + line.size();
    if (version != 1) {
        const char* digits = at;
        while (at < end && static_cast<unsigned char>(*at - '0') < 10) ++at;
        if (at == digits || static_cast<std::size_t>(at - digits) > MaxIdDigits || at == end ||
            *at != ' ')
            return false;
        id = std::string_view(digits, static_cast<std::size_t>(at - digits));
        ++at;
    }
    bool negative = at < end && *at == '-';
    at += negative;
    const char* digits = at;
    std::uint64_t magnitude = 0;
    while (at < end && static_cast<unsigned char>(*at - '0') < 10 && at - digits < 11)
        magnitude = magnitude * 10 + static_cast<unsigned char>(*at++ - '0');
    if (at == digits || magnitude > (std::uint64_t(1) << 31) - !negative) return false;
    if (end - at < 3 || at[0] != ' ' || at[1] != '"' || end[-1] != '"') return false;
    for (const char* c = at + 2; c < end - 1; ++c)
        if (!PlainInEscaped[static_cast<unsigned char>(*c)]) return false;
    auto value = static_cast<std::int64_t>(magnitude);
    number = static_cast<std::int32_t>(negative ? -value : value);
    text = std::string_view(at + 2, static_cast<std::size_t>(end - 1 - (at + 2)));
    return true;
}

}  // namespace nvx

#endif
