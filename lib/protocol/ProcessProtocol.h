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
void AppendRefusal(std::string& out, int version, std::string_view reason);

// The id a reply carries when its request's id could not be read: no
// caller ever sends it.
constexpr std::string_view UnreadableId = "0";

// Parses a version 1 line (no "\n"): printable ASCII only, then
// `NUMBER "TEXT"`. On failure `problem` says what is wrong.
bool ParseNumberAndTextLine(std::string_view line, std::int32_t& number, std::string& text,
                            std::string& problem);

// Parses a version 2 line: `ID NUMBER "TEXT"`, ID being 1 to 20 decimal
// digits, kept as they are written. `id` is set as soon as it is read, so
// that a line bad after it can still be answered.
bool ParseIdentifiedLine(std::string_view line, std::string_view& id, std::int32_t& number,
                         std::string& text, std::string& problem);

}  // namespace nvx

#endif
