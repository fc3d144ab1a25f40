// A recording's file as the recorder and the player open it; one
// implementation per platform (RecordingFile_posix.cpp,
// RecordingFile_windows.cpp). Only regular files are opened, by the
// loader's rule (NotARegularFile): a FIFO, a device, a socket or a
// directory is refused at once, never read from or waited on. Every failure
// leaves the system's reason in `error`.
#ifndef NVX_TOOLS_RECORDING_FILE_H
#define NVX_TOOLS_RECORDING_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nvx {

class RecordingFile {
public:
    RecordingFile() = default;
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;
    ~RecordingFile();

    // An existing file, for reading.
    bool OpenToRead(const char* path, std::string& error);
    // For reading and appending, created when missing.
    bool OpenToAppend(const char* path, std::string& error);

    bool Size(std::uint64_t& size, std::string& error);
    // Reads up to `count` bytes from `offset`; `got` is less only at the end.
    bool ReadAt(std::uint64_t offset, char* buffer, std::size_t count, std::size_t& got,
                std::string& error);
    // Writes all of `text` at the end, or fails; what a failure wrote stays
    // there until CutTo.
    bool Append(std::string_view text, std::string& error);
    bool CutTo(std::uint64_t size, std::string& error);

    // Every recorder appends to a file only while holding its lock, so that
    // the header is written once and no record lands inside another.
    bool Lock(std::string& error);
    void Unlock();

private:
    void Close();

    int fd_ = -1;
};

}  // namespace nvx

#endif
