/*
 * Writes and reads the lines of the process protocol. Both directions try an inline fast path
 * first, PutPlainLine or ParsePlainLine, and fall back to the general code here when a text has
 * escapes, a line is long or something is wrong with it. The fallback alone words the problem, so
 * the fast path may refuse a line without saying why. Greetings are built by one function and
 * recognised by comparing against its result.
 */
#include "ProcessProtocol.h"

#include <charconv>
#include <cstdio>

#include "QuotedLine.h"

namespace nvx {

namespace {

bool PrintableAscii(std::string_view line, std::string& problem)
{
    for (std::size_t column = 0; column < line.size(); ++column) {
        // Unsigned, so that a byte such as 0xe9 prints as "e9" and not as a sign-extended number.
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

// The general parse, for a line with escapes or one that is refused.
bool ParseEscapedNumberAndText(std::string_view line, std::string_view rest, std::int32_t& number,
                               std::string_view& text, std::string& unescaped, std::string& problem)
{
    // The whole line is checked, not just the rest after an id, so that the reported column counts
    // from the line's start.
    if (!PrintableAscii(line, problem) || !ParseNumberAndText(rest, number, unescaped, problem))
        return false;
    // A view into the caller's string: it holds only until `unescaped` is changed or destroyed.
    text = unescaped;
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

// Tries each version from the newest down, first as an exact greeting, then as the start of a
// refusal. The match is strict: "NVX provider 10" equals neither greeting and has no " error "
// after the 1, so it is Wrong, and `version` is then left as it was.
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
        std::string problem, unescaped;
        std::string_view reason;
        // A number put in front gives the reason the shape the line parser expects: `NVX provider
        // 2 error "no key"` is parsed as `0 "no key"`, and the 0 is dropped. `reason` may point
        // into `quoted`, so it is used before that goes out of scope.
        std::string quoted = "0 " + std::string(line.substr(refusal.size()));
        if (ParseNumberAndTextLine(quoted, unused, reason, unescaped, problem))
            text = Printable(reason);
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
    char line[PlainLineRoom];
    // PutPlainLine may give up after writing part of the line, at the first character that needs
    // an escape. That part stays in the local buffer, so `out` is still untouched when the general
    // path starts. With no id, a text of up to 240 bytes fits, as 240 + 16 is 256.
    if (char* end = PutPlainLine(line, sizeof line, id, number, text)) {
        out.append(line, static_cast<std::size_t>(end - line));
        return;
    }
    if (!id.empty()) {
        out += id;
        out += ' ';
    }
    // The longest number, -2147483648, takes 11 characters, so to_chars cannot run out of room.
    char digits[12];
    out.append(digits, static_cast<std::size_t>(
                           std::to_chars(digits, digits + sizeof digits, number).ptr - digits));
    out += " \"";
    AppendEscaped(out, text);
    out += "\"\n";
}

// Starts with the same words ParseGreeting looks for, so the two must change together.
void AppendRefusal(std::string& out, int version, std::string_view reason)
{
    out += Greeting(version);
    out += " error \"";
    AppendEscaped(out, reason);
    out += "\"\n";
}

bool ParseNumberAndTextLine(std::string_view line, std::int32_t& number, std::string_view& text,
                            std::string& unescaped, std::string& problem)
{
    std::string_view noId;
    return ParsePlainLine(line, 1, noId, number, text) ||
           ParseEscapedNumberAndText(line, line, number, text, unescaped, problem);
}

bool ParseIdentifiedLine(std::string_view line, std::string_view& id, std::int32_t& number,
                         std::string_view& text, std::string& unescaped, std::string& problem)
{
    // A plain line that fails after its id has already set `id`; the scan below finds the same one
    // again.
    if (ParsePlainLine(line, 2, id, number, text)) return true;
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // For `17 0 "ok"` the scan stops at 2, `id` becomes "17" and `0 "ok"` goes on to the parse.
    // When this check refuses the line, `id` keeps the value the caller gave it.
    if (digits == 0 || digits > MaxIdDigits || digits == line.size() || line[digits] != ' ') {
        problem = "expected an id, 1 to " + std::to_string(MaxIdDigits) +
                  " digits and a space, at the start of the line";
        return false;
    }
    id = line.substr(0, digits);
    return ParseEscapedNumberAndText(line, line.substr(digits + 1), number, text, unescaped,
                                     problem);
}

}  // namespace nvx
