// Lines of numbers and quoted texts, as the recording's records and the
// process-provider protocol's `NUMBER "TEXT"` lines are written: a text is
// in double quotes and escaped as TextEscape.h writes it (\\, \", \n, \r,
// \t, \xHH; never \x00, since no text holds a NUL).
#ifndef NVX_TEXT_QUOTED_LINE_H
#define NVX_TEXT_QUOTED_LINE_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "TextEscape.h"

namespace nvx {

// Reads a decimal 32-bit integer with an optional '-' at `at`; null when
// there is none, or it is out of range.
inline const char* ReadNumber(const char* at, const char* end, std::int32_t& value)
{
    bool negative = at < end && *at == '-';
    at += negative;
    const char* digits = at;
    const std::int64_t past = std::int64_t(1) << 31;
    std::int64_t magnitude = 0;
    for (; at < end && *at >= '0' && *at <= '9'; ++at)
        magnitude = std::min(magnitude * 10 + (*at - '0'), past + 1);
    if (at == digits || magnitude > past || (!negative && magnitude == past)) return nullptr;
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return at;
}

// Whether every byte of `text` is text; otherwise `problem` names the first
// that is not, `text` starting at column `column` of its line.
bool AllText(std::string_view text, std::string& problem, std::size_t column = 1);

// Parses a line `NUMBER "TEXT"` (a decimal 32-bit integer, one space, a
// quoted text); no newline. Bytes that are not text stand for themselves
// here: a caller that allows none checks first.
bool ParseNumberAndText(std::string_view line, std::int32_t& number, std::string& text,
                        std::string& problem);

// Reads one line, data[begin, end), left to right, decoding its texts in
// place: each goes to data[out...], and `out` never passes the byte being
// read, so a whole file decodes into its own buffer. With `textOnly` every
// byte must be text; a byte that is not stops the reading where it stands,
// so the first one anywhere on the line is what Failed() reports.
class QuotedLineParser {
public:
    QuotedLineParser(char* data, std::size_t begin, std::size_t end, std::size_t& out,
                     bool textOnly)
        : data_(data), begin_(begin), at_(begin), end_(end), out_(out), textOnly_(textOnly)
    {
    }

    bool Number(const char* what, std::int32_t& value)
    {
        const char* begin = data_ + at_;
        const char* after = ReadNumber(begin, data_ + end_, value);
        if (after) {
            at_ = static_cast<std::size_t>(after - data_);
            return true;
        }
        const char* digit = begin + (at_ < end_ && *begin == '-');
        if (digit < data_ + end_ && *digit >= '0' && *digit <= '9')
            return Fail(std::string(what) + " is out of the 32-bit range");
        return Fail(std::string("expected ") + what + ", a whole number");
    }

    bool Space(const char* after)
    {
        if (at_ < end_ && data_[at_] == ' ') {
            ++at_;
            return true;
        }
        return Fail(std::string("expected one space after ") + after);
    }

    // A quoted text, decoded to data[text, text + length).
    bool Text(const char* what, std::size_t& text, std::size_t& length);

    // What is left of the line; Finish() takes it all.
    std::string_view Rest() const { return {data_ + at_, end_ - at_}; }
    void Finish() { at_ = end_; }

    bool Fail(std::string problem)
    {
        problem_ = std::move(problem);
        return false;
    }

    // Why the reading stopped: the first byte that is not text when there is
    // one from where it stopped on (every byte before was read as text),
    // else what Fail() was given.
    bool Failed(std::string& problem)
    {
        if (!textOnly_ || AllText({data_ + at_, end_ - at_}, problem, at_ - begin_ + 1))
            problem = problem_;
        return false;
    }

private:
    static int HexValue(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // The bytes that stand for themselves in a process provider's line,
    // where any byte but '"' and '\\' may.
    static constexpr std::array<bool, 256> PlainBytesInLine()
    {
        std::array<bool, 256> plain{};
        for (int c = 0; c < 256; ++c) plain[c] = c != '"' && c != '\\';
        return plain;
    }

    // Copies the bytes that stand for themselves, up to the next quote,
    // backslash or (textOnly) byte that is not text.
    void CopyPlain()
    {
        static constexpr std::array<bool, 256> PlainInLine = PlainBytesInLine();
        std::size_t length = 0;
        if (textOnly_) {
            length = PlainRun(data_, at_, end_);
        } else {
            while (at_ + length < end_ &&
                   PlainInLine[static_cast<unsigned char>(data_[at_ + length])])
                ++length;
        }
        std::memmove(data_ + out_, data_ + at_, length);
        at_ += length;
        out_ += length;
    }

    char* data_;
    std::size_t begin_;
    std::size_t at_;
    std::size_t end_;
    std::size_t& out_;
    bool textOnly_;
    std::string problem_;
};

inline bool QuotedLineParser::Text(const char* what, std::size_t& text, std::size_t& length)
{
    if (at_ >= end_ || data_[at_] != '"')
        return Fail(std::string("expected ") + what + " in double quotes");
    ++at_;
    text = out_;
    for (;;) {
        CopyPlain();
        if (at_ >= end_) return Fail(std::string(what) + " has no closing quote");
        if (data_[at_] == '"') break;
        if (data_[at_] != '\\') return Fail("");  // not text: Failed() names it
        if (at_ + 1 >= end_) return Fail(std::string(what) + " has no closing quote");
        char escape = data_[at_ + 1];
        if (textOnly_ && !IsText(static_cast<unsigned char>(escape))) {
            ++at_;
            return Fail("");
        }
        at_ += 2;
        switch (escape) {
            case '\\':
            case '"':
                data_[out_++] = escape;
                break;
            case 'n':
                data_[out_++] = '\n';
                break;
            case 'r':
                data_[out_++] = '\r';
                break;
            case 't':
                data_[out_++] = '\t';
                break;
            case 'x': {
                int high = at_ < end_ ? HexValue(data_[at_]) : -1;
                int low = at_ + 1 < end_ ? HexValue(data_[at_ + 1]) : -1;
                if (high < 0 || low < 0)
                    return Fail(std::string("\\x in ") + what + " needs two hex digits");
                if (high == 0 && low == 0)
                    return Fail(std::string(what) + " holds \\x00: a text ends at its NUL");
                data_[out_++] = static_cast<char>(high * 16 + low);
                at_ += 2;
                break;
            }
            default:
                return Fail(std::string("unknown escape \\") + escape + " in " + what +
                            " (use \\\\, \\\", \\n, \\r, \\t or \\xHH)");
        }
    }
    ++at_;
    length = out_ - text;
    return true;
}

}  // namespace nvx

#endif
