/*
 * Escapes text by copying runs of plain bytes whole and rewriting the byte that stops each run;
 * the display helpers build on AppendEscaped, while ShellQuoted changes only single quotes.
 */
#include "TextEscape.h"

namespace nvx {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

}  // namespace

void AppendEscaped(std::string& out, std::string_view text)
{
    for (std::size_t at = 0; at < text.size(); ++at) {
        // A run of bytes that stand for themselves, in one append.
        std::size_t plain = at + PlainRun(text.data(), at, text.size());
        out.append(text.data() + at, plain - at);
        // No byte is left to escape here, and text[at] would read past the view.
        if (plain == text.size()) break;
        at = plain;
        char c = text[at];
        // Unsigned, so the shift below gives an index from 0 to 15: byte 0xe9 becomes \xe9.
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += HexDigits[byte >> 4];
            out += HexDigits[byte & 15];
        }
    }
}

std::string Printable(std::string_view text)
{
    std::string shown;
    AppendEscaped(shown, text);
    return shown;
}

std::string ShownText(std::string_view text, std::size_t most)
{
    std::string shown;
    // Cut before escaping, so no escape is split; 40 bytes of 0x01 still show as 160 characters.
    AppendEscaped(shown, text.substr(0, most));
    if (text.size() > most) shown += "...";
    return shown;
}

std::string ShownCall(std::int32_t code, std::string_view input)
{
    return "code " + std::to_string(code) + " " + ShownText(input);
}

std::string ShellQuoted(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text) {
        // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace nvx
