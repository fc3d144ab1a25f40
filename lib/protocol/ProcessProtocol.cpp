#include "ProcessProtocol.h"

#include <charconv>
#include <cstdio>
#include <cstring>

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
