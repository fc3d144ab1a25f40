// A recording's file as the recorder and the player open it; one
// implementation per platform (RecordingFile_posix.cpp,
// RecordingFile_windows.cpp). Only regular files are opened, by the
// loader's rule (NotARegularFile): a FIFO, a device, a socket or a
// directory is refused at once, never read from or waited on. Every failure
// is a Status: the operation, the file's path and the system's reason.
#ifndef NVX_TOOLS_RECORDING_FILE_H
#define NVX_TOOLS_RECORDING_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Status.h"

namespace nvx {

class RecordingFile {
public:
    RecordingFile() = default;
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;
    ~RecordingFile();

    // An existing file, for reading.
    Status OpenToRead(const char* path);
    // For reading and appending, created when missing.
    Status OpenToAppend(const char* path);

    Status Size(std::uint64_t& size);
    // Reads up to `count` bytes from `offset`; `got` is less only at the end.
    Status ReadAt(std::uint64_t offset, char* buffer, std::size_t count, std::size_t& got);
    // Writes all of `text` at the end, or fails; what a failure wrote stays
    // there until CutTo.
    Status Append(std::string_view text);
    Status CutTo(std::uint64_t size);

    // Every recorder appends to a file only while holding its lock, so that
    // the header is written once and no record lands inside another.
    Status Lock();
    void Unlock();

private:
    enum class Access { Read, Append };
    // The platform's part, with the loader's file rule.
    Status Open(const char* path, Access access);
    Status Failed(const char* stage, std::string reason) const;
    void Close();

    int fd_ = -1;
    std::string path_;
};

// For the recorder's and the player's text errors: true on success, else
// the system's words in `error`; the caller names the file and the stage.
inline bool Succeeded(const Status& status, std::string& error)
{
    if (status.ok()) return true;
    error = status.reason();
    return false;
}

}  // namespace nvx

#endif
