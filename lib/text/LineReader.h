// Lines out of a byte stream that comes in pieces (a pipe, a socket): the
// reading side of every line protocol here.
#ifndef NVX_TEXT_LINE_READER_H
#define NVX_TEXT_LINE_READER_H

#include <cstddef>
#include <string_view>
#include <vector>

namespace nvx {

// Splits a byte stream into lines. Bytes go in at Space()/Added(); whole
// lines come out of Next().
class LineReader {
public:
    // A line still unfinished after `longest` bytes is Overlong().
    explicit LineReader(std::size_t longest) : longest_(longest) {}

    // Room for at least `size` more bytes; write there, then call Added().
    char* Space(std::size_t size);
    void Added(std::size_t count);

    // The next whole line without its "\n" and a "\r" before it. The view
    // stays valid until the next call to Space() or Clear().
    bool Next(std::string_view& line);

    // True when the unfinished line is already longer than `longest`.
    bool Overlong() const;
    // True when bytes after the last line returned are waiting.
    bool Pending() const { return begin_ < end_; }
    void Clear();

private:
    std::size_t longest_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;    // first byte not yet returned in a line
    std::size_t end_ = 0;      // one past the last byte added
    std::size_t scanned_ = 0;  // bytes from begin_ known to hold no "\n"
};

}  // namespace nvx

#endif
