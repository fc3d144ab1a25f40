#include "ProcessProtocol.h"

#include <charconv>
#include <cstdio>

#include "QuotedLine.h"

namespace nvx {

GreetingKind ParseGreeting(std::string_view line, std::string& text)
{
    text.clear();
    if (line == ProcessGreeting) return GreetingKind::Ready;
    const std::string refusal = std::string(ProcessGreeting) + " error ";
    if (line.substr(0, refusal.size()) == refusal) {
        // The reason is a quoted text as in a `NUMBER "TEXT"` line; a
        // refusal whose quotes are broken still refuses, in its own words.
        std::int32_t unused = 0;
        std::string problem;
        std::string quoted = "0 " + std::string(line.substr(refusal.size()));
        if (ParseNumberAndTextLine(quoted, unused, text, problem))
            text = Printable(text);
        else
            text = ShownText(line.substr(refusal.size()));
        return GreetingKind::Refused;
    }
    text = ShownText(line);
    return GreetingKind::Wrong;
}

void AppendNumberAndText(std::string& out, std::int32_t number, std::string_view text)
{
    char digits[16];
    char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
    out += " \"";
    AppendEscaped(out, text);
    out += "\"\n";
}

void AppendRefusal(std::string& out, std::string_view reason)
{
    out += ProcessGreeting;
    out += " error \"";
    AppendEscaped(out, reason);
    out += "\"\n";
}

bool ParseNumberAndTextLine(std::string_view line, std::int32_t& number, std::string& text,
                            std::string& problem)
{
    for (std::size_t column = 0; column < line.size(); ++column) {
        unsigned char c = static_cast<unsigned char>(line[column]);
        if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02x", c);
            problem = std::string("byte 0x") + hex + " at column " + std::to_string(column + 1) +
                      " is not ASCII text (inside quotes, write it as \\x" + hex + ")";
            return false;
        }
    }
    return ParseNumberAndText(line, number, text, problem);
}

}  // namespace nvx
