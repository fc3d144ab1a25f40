// How bytes that come from outside (a provider's reply, its refusal, its
// output, a symbol, a recorded text) are written wherever a person or a
// file may read them. One rule everywhere: printable ASCII stands for
// itself except '"' and '\', written \" and \\; every other byte is \n, \r,
// \t or \xHH (lower-case hex). The result is printable ASCII whatever the
// bytes hold: no control character (C0, DEL, C1), no broken UTF-8, no
// escape sequence a terminal would obey, and it decodes back to the bytes
// exactly. The recording's file format is this rule, so a text shows the
// same in a message as in a recording.
#ifndef NVX_TEXT_TEXT_ESCAPE_H
#define NVX_TEXT_TEXT_ESCAPE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nvx {

// Appends `text` escaped.
void AppendEscaped(std::string& out, std::string_view text);

// `text` escaped, whole: for a person's terminal.
std::string Printable(std::string_view text);

// `text` escaped and cut short with "..." after its first `most` bytes:
// for a message that quotes what a peer sent.
constexpr std::size_t ShownBytes = 40;
std::string ShownText(std::string_view text, std::size_t most = ShownBytes);

// `code 2 IBM`: a call for a message, its input shown as ShownText.
std::string ShownCall(std::int32_t code, std::string_view input);

// `text` as one word for a POSIX shell: in single quotes, a quote inside
// written '\''. Safe for every byte but NUL.
std::string ShellQuoted(std::string_view text);

}  // namespace nvx

#endif
