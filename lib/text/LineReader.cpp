/*
 * Gathers stream bytes in one buffer and returns lines as views into it, reclaiming the room of
 * returned lines when Space() next needs it.
 */
#include "LineReader.h"

#include <cstring>

namespace nvx {

char* LineReader::Space(std::size_t size)
{
    if (begin_ > 0 && begin_ == end_) begin_ = end_ = scanned_ = 0;
    if (buffer_.size() - end_ < size) {
        // Move what is left to the front before growing.
        if (begin_ > 0) {
            // scanned_ counts from begin_, so it stays right through the move.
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
    // With "ab" scanned and "c\r\n" added, the search starts at 'c', finds length 4, and the line
    // is "abc".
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
    // Whole lines still waiting count too, so this speaks for the unfinished line only once Next()
    // has returned false.
    return end_ - begin_ > longest_;
}

void LineReader::Clear()
{
    begin_ = end_ = scanned_ = 0;
}

}  // namespace nvx
