// The process-provider protocol, version 1: a provider in a process of its
// own, spoken to over its standard input and output in ASCII lines, each
// ending in "\n" (a "\r" before it is allowed).
//
//   provider:  NVX provider 1                  ready
//              NVX provider 1 error "REASON"   cannot serve; it then ends
//   caller:    CODE "INPUT"                    one call
//   provider:  RESULT "REPLY"                  its answer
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

constexpr std::string_view ProcessGreeting = "NVX provider 1";

// No line is longer than this, its "\n" excluded: a reply line holds far
// more than any contract's reply even with every byte escaped, and a peer
// that never ends its line cannot make the other side hold it all.
constexpr std::size_t MaxLineBytes = 64 * 1024;

enum class GreetingKind { Ready, Refused, Wrong };

// Reads a greeting line (no "\n"). For Refused, `text` is the reason,
// escaped (TextEscape.h), since it goes on to a person's terminal; for
// Wrong, `text` says what came instead, escaped and cut short.
GreetingKind ParseGreeting(std::string_view line, std::string& text);

// Appends a whole line, "\n" included: `NUMBER "TEXT"`, the shape of both
// requests and replies; and the refusal greeting.
void AppendNumberAndText(std::string& out, std::int32_t number, std::string_view text);
void AppendRefusal(std::string& out, std::string_view reason);

// Parses a request or reply line (no "\n"): printable ASCII only, then
// `NUMBER "TEXT"`. On failure `problem` says what is wrong.
bool ParseNumberAndTextLine(std::string_view line, std::int32_t& number, std::string& text,
                            std::string& problem);

}  // namespace nvx

#endif
