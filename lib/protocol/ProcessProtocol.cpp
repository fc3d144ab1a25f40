#include "ProcessProtocol.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "Recording.h"

namespace nvx {

namespace {

constexpr std::size_t ShownChars = 40;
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

// A byte that stands for itself inside a text's quotes.
bool Plain(char c)
{
    unsigned char byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\';
}

// The common line, `NUMBER "TEXT"` with nothing escaped in the text, read
// without the copy and the care for messages of the general parse, which a
// call's round trip would feel. False for any other line, which that parse
// then reads or refuses in the same way.
bool ParsePlainNumberAndText(std::string_view line, std::int32_t& number, std::string& text)
{
    const char* begin = line.data();
    const char* end = begin + line.size();
    std::from_chars_result parsed = std::from_chars(begin, end, number);
    const char* at = parsed.ptr;
    if (parsed.ec != std::errc() || at == begin || end - at < 3 || at[0] != ' ' || at[1] != '"' ||
        end[-1] != '"')
        return false;
    for (const char* c = at + 2; c < end - 1; ++c)
        if (!Plain(*c)) return false;
    text.assign(at + 2, static_cast<std::size_t>(end - 1 - (at + 2)));
    return true;
}

}  // namespace

std::string ShownText(std::string_view text)
{
    std::string shown;
    AppendEscaped(shown, text.substr(0, ShownChars));
    if (text.size() > ShownChars) shown += "...";
    return shown;
}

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
        if (!ParseNumberAndTextLine(quoted, unused, text, problem))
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
    bool plain =
        id.size() + text.size() + 16 <= sizeof line && std::all_of(text.begin(), text.end(), Plain);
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

std::string DescribeRequest(std::int32_t code, std::string_view input)
{
    return "code " + std::to_string(code) + " " + ShownText(input);
}

char* LineReader::Space(std::size_t size)
{
    if (begin_ > 0 && begin_ == end_) begin_ = end_ = scanned_ = 0;
    if (buffer_.size() - end_ < size) {
        // Move what is left to the front before growing.
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (buffer_.size() - end_ < size) buffer_.resize(end_ + size);
    }
    return buffer_.data() + end_;
}

void LineReader::Added(std::size_t count)
{
    end_ += count;
}

bool LineReader::Next(std::string_view& line)
{
    // Nothing new to look at, and no buffer at all before the first read.
    if (end_ - begin_ == scanned_) return false;
    const char* start = buffer_.data() + begin_;
    const void* newline = std::memchr(start + scanned_, '\n', end_ - begin_ - scanned_);
    if (!newline) {
        scanned_ = end_ - begin_;
        return false;
    }
    std::size_t length = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
    begin_ += length + 1;
    scanned_ = 0;
    if (length > 0 && start[length - 1] == '\r') --length;
    line = std::string_view(start, length);
    return true;
}

bool LineReader::Overlong() const
{
    return end_ - begin_ > MaxLineBytes;
}

void LineReader::Clear()
{
    begin_ = end_ = scanned_ = 0;
}

}  // namespace nvx
