/*
 * Decodes a number-and-text line in a private copy, and words the message for a byte that is not
 * text.
 */
#include "QuotedLine.h"

namespace nvx {

namespace {

std::string NotText(unsigned char c, std::size_t column)
{
    static const char hexDigits[] = "0123456789abcdef";
    std::string at = " at column " + std::to_string(column) + " is not text";
    // No escape is offered here, since the parser refuses \x00 as well.
    if (c == 0) return "a NUL byte" + at + ", and no text can hold one: a text ends at its NUL";
    std::string hex{hexDigits[c >> 4], hexDigits[c & 15]};
    return "byte 0x" + hex + at + " (inside quotes, write it as \\x" + hex + ")";
}

}  // namespace

bool AllText(std::string_view text, std::string& problem, std::size_t column)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!IsText(static_cast<unsigned char>(text[i]))) {
            problem = NotText(static_cast<unsigned char>(text[i]), column + i);
            return false;
        }
    return true;
}

bool ParseNumberAndText(std::string_view line, std::int32_t& number, std::string& text,
                        std::string& problem)
{
    // The parser decodes in place, so it needs bytes it may overwrite.
    std::string buffer(line);
    std::size_t out = 0;
    std::size_t start = 0;
    std::size_t length = 0;
    // The text lands at the front, over the number already read: 2 "a\tb" leaves three bytes from
    // buffer[0] on.
    QuotedLineParser parser(&buffer[0], 0, buffer.size(), out, false);
    bool ok = parser.Number("a number", number) && parser.Space("the number") &&
              parser.Text("the text", start, length);
    if (ok && !parser.Rest().empty()) ok = parser.Fail("unexpected text after the closing quote");
    // `text` is set on success alone, but `number` may already have changed when a later step
    // fails.
    if (!ok) return parser.Failed(problem);
    text.assign(buffer, start, length);
    return true;
}

}  // namespace nvx
