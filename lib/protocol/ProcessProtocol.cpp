#include "ProcessProtocol.h"

#include <charconv>
#include <cstdio>

#include "QuotedLine.h"

namespace nvx {

namespace {

// Enough for any 64-bit count.
constexpr std::size_t MaxIdDigits = 20;

bool PrintableAscii(std::string_view line, std::string& problem)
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
    return true;
}

// The common line, `NUMBER "TEXT"` with nothing escaped in the text, read
// without the copy and the care for messages of the general parse, which a
// call's round trip would feel. False for any other line, which that parse
// then reads or refuses in the same way.
bool ParsePlainNumberAndText(std::string_view line, std::int32_t& number, std::string& text)
{
    const char* begin = line.data();
    const char* end = begin + line.size();
    const char* at = ReadNumber(begin, end, number);
    if (!at || end - at < 3 || at[0] != ' ' || at[1] != '"' || end[-1] != '"') return false;
    std::size_t length = static_cast<std::size_t>(end - 1 - (at + 2));
    if (PlainRun(at + 2, 0, length) != length) return false;
    text.assign(at + 2, length);
    return true;
}

}  // namespace

std::string Greeting(int version)
{
    return "NVX provider " + std::to_string(version);
}

const char Version1Notice[] =
    "the provider process speaks protocol version 1, whose replies carry no id: a line it "
    "writes unasked cannot be told from the next reply; it is served, but move it to version 2";

GreetingKind ParseGreeting(std::string_view line, int& version, std::string& text)
{
    text.clear();
    for (int spoken = NewestProtocol; spoken >= OldestProtocol; --spoken) {
        const std::string greeting = Greeting(spoken);
        if (line == greeting) {
            version = spoken;
            return GreetingKind::Ready;
        }
        const std::string refusal = greeting + " error ";
        if (line.substr(0, refusal.size()) != refusal) continue;
        // The reason is a quoted text as in a `NUMBER "TEXT"` line; a
        // refusal whose quotes are broken still refuses, in its own words.
        version = spoken;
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
    AppendIdentified(out, {}, number, text);
}

void AppendIdentified(std::string& out, std::string_view id, std::int32_t number,
                      std::string_view text)
{
    // A short line is put together here and appended at once: piece by
    // piece, it would cost a call's round trip more than its system calls.
    char line[256];
    char* end = line;
    bool plain = id.size() + text.size() + 16 <= sizeof line &&
                 PlainRun(text.data(), 0, text.size()) == text.size();
    if (!id.empty() && plain) {
        end = std::copy(id.begin(), id.end(), end);
        *end++ = ' ';
    }
    if (!id.empty() && !plain) {
        out += id;
        out += ' ';
    }
    end = std::to_chars(end, end + 11, number).ptr;
    *end++ = ' ';
    *end++ = '"';
    if (plain) {
        end = std::copy(text.begin(), text.end(), end);
        *end++ = '"';
        *end++ = '\n';
        out.append(line, static_cast<std::size_t>(end - line));
        return;
    }
    out.append(line, static_cast<std::size_t>(end - line));
    AppendEscaped(out, text);
    out += "\"\n";
}

void AppendRefusal(std::string& out, int version, std::string_view reason)
{
    out += Greeting(version);
    out += " error \"";
    AppendEscaped(out, reason);
    out += "\"\n";
}

bool ParseNumberAndTextLine(std::string_view line, std::int32_t& number, std::string& text,
                            std::string& problem)
{
    return ParsePlainNumberAndText(line, number, text) ||
           (PrintableAscii(line, problem) && ParseNumberAndText(line, number, text, problem));
}

bool ParseIdentifiedLine(std::string_view line, std::string_view& id, std::int32_t& number,
                         std::string& text, std::string& problem)
{
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits == 0 || digits > MaxIdDigits || digits == line.size() || line[digits] != ' ') {
        problem = "expected an id, 1 to " + std::to_string(MaxIdDigits) +
                  " digits and a space, at the start of the line";
        return false;
    }
    id = line.substr(0, digits);
    std::string_view rest = line.substr(digits + 1);
    return ParsePlainNumberAndText(rest, number, text) ||
           (PrintableAscii(line, problem) && ParseNumberAndText(rest, number, text, problem));
}

}  // namespace nvx
