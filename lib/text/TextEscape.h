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

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nvx {

// Printable ASCII: the bytes that may stand for themselves.
constexpr bool IsText(unsigned char c)
{
    return c >= 0x20 && c < 0x7f;
}

// The bytes that stand for themselves once escaped: text but '"' and '\'.
constexpr std::array<bool, 256> PlainBytes()
{
    std::array<bool, 256> plain{};
    for (int c = 0; c < 256; ++c)
        plain[c] = c != '"' && c != '\\' && IsText(static_cast<unsigned char>(c));
    return plain;
}
constexpr std::array<bool, 256> PlainInEscaped = PlainBytes();

// Whether each of the eight bytes of `word` stands for itself: none is
// below ' ', above '~', '"' or '\\'. The tests for a byte below n, and for
// a byte equal to b, tell whether there is one, not which.
constexpr bool AllPlain(std::uint64_t word)
{
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    auto below = [](std::uint64_t x, unsigned n) { return (x - ones * n) & ~x & highs; };
    auto equal = [below](std::uint64_t x, unsigned b) { return below(x ^ (ones * b), 1); };
    return ((word & highs) | below(word, 0x20) | equal(word, 0x7f) | equal(word, '"') |
            equal(word, '\\')) == 0;
}

// How many bytes of data[at, end) stand for themselves from `at` on: a
// short text byte by byte, a long one eight bytes at a time.
inline std::size_t PlainRun(const char* data, std::size_t at, std::size_t end)
{
    const std::size_t start = at;
    for (const std::size_t shortEnd = std::min(end, at + 16); at < shortEnd; ++at)
        if (!PlainInEscaped[static_cast<unsigned char>(data[at])]) return at - start;
    std::uint64_t word;
    while (at + 8 <= end && (std::memcpy(&word, data + at, 8), AllPlain(word))) at += 8;
    while (at < end && PlainInEscaped[static_cast<unsigned char>(data[at])]) ++at;
    return at - start;
}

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
