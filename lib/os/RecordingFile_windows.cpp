/*
 * Does a recording's file work on Windows through the C runtime's descriptors, going down to the
 * Win32 handle only for the lock. Open leaves a checked descriptor in fd_, which the other methods
 * use, so it must succeed before them. Failures pass through Failed, which adds the path Open
 * stored.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "ProviderLibrary.h"
#include "RecordingFile.h"

namespace nvx {

namespace {

// Windows locks are mandatory: a lock on the data would stop the player
// reading it. Every recorder locks this one byte, far past any recording's
// end, instead.
OVERLAPPED LockByte()
{
    OVERLAPPED at{};
    // The high half of the offset: 0x40000000 times 2^32 puts the byte at 2^62.
    at.OffsetHigh = 0x40000000;
    return at;
}

// The handle still belongs to the descriptor: _close ends both, so it must not be closed by
// itself.
HANDLE Handle(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace

void RecordingFile::Close()
{
    if (fd_ >= 0) _close(fd_);
    fd_ = -1;
}

// The loader's file rule, asked before anything is opened, and checked
// again on the opened file.
Status RecordingFile::Open(const char* path, Access access)
{
    Close();
    path_ = path;
    int flags = access == Access::Read ? _O_RDONLY : _O_RDWR | _O_APPEND | _O_CREAT;
    char irregular[128];
    if (NotARegularFile(path, irregular, sizeof irregular)) return Failed("open", irregular);
    // Without _O_BINARY the runtime would turn "\n" into "\r\n" when writing, and sizes and
    // offsets would no longer match the text.
    int fd = _open(path, flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) return Failed("open", std::strerror(errno));
    if (NotARegularDescriptor(fd, irregular, sizeof irregular)) {
        _close(fd);
        return Failed("open", irregular);
    }
    // Set only once the checks pass, so a failed Open leaves -1 and Close has nothing to do.
    fd_ = fd;
    return {};
}

Status RecordingFile::Size(std::uint64_t& size)
{
    __int64 length = _filelengthi64(fd_);
    if (length < 0) return Failed("size", std::strerror(errno));
    size = static_cast<std::uint64_t>(length);
    return {};
}

Status RecordingFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t count,
                             std::size_t& got)
{
    got = 0;
    // This moves the descriptor's position, which Append does not depend on: _O_APPEND writes at
    // the end.
    if (_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0)
        return Failed("read", std::strerror(errno));
    while (got < count) {
        // _read returns its count as an int, so one call asks for at most 2^30 bytes; 3 GiB takes
        // at least three passes.
        std::size_t chunk = count - got < (1u << 30) ? count - got : (1u << 30);
        int n = _read(fd_, buffer + got, static_cast<unsigned>(chunk));
        if (n < 0) return Failed("read", std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return {};
}

Status RecordingFile::Append(std::string_view text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        std::size_t chunk = text.size() - written < (1u << 30) ? text.size() - written : (1u << 30);
        int n = _write(fd_, text.data() + written, static_cast<unsigned>(chunk));
        if (n < 0) return Failed("append", std::strerror(errno));
        if (n == 0) return Failed("append", std::strerror(ENOSPC));
        written += static_cast<std::size_t>(n);
    }
    return {};
}

Status RecordingFile::CutTo(std::uint64_t size)
{
    // _chsize_s returns the error number itself, hence no errno here.
    errno_t number = _chsize_s(fd_, static_cast<__int64>(size));
    return number == 0 ? Status() : Failed("cut", std::strerror(number));
}

Status RecordingFile::Lock()
{
    // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the other holder lets go.
    OVERLAPPED at = LockByte();
    if (LockFileEx(Handle(fd_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return {};
    return Failed("lock",
                  "cannot lock the file (Windows error " + std::to_string(GetLastError()) + ")");
}

void RecordingFile::Unlock()
{
    OVERLAPPED at = LockByte();
    UnlockFileEx(Handle(fd_), 0, 1, 0, &at);
}

}  // namespace nvx
