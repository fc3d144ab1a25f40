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

bool Fail(std::string& error, int number)
{
    error = std::strerror(number);
    return false;
}

bool FailWindows(std::string& error, const char* what)
{
    error = std::string(what) + " (Windows error " + std::to_string(GetLastError()) + ")";
    return false;
}

// Windows locks are mandatory: a lock on the data would stop the player
// reading it. Every recorder locks this one byte, far past any recording's
// end, instead.
OVERLAPPED LockByte()
{
    OVERLAPPED at{};
    at.OffsetHigh = 0x40000000;
    return at;
}

HANDLE Handle(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// The loader's file rule, asked before anything is opened, and checked
// again on the opened file.
bool OpenRegular(int& fd, const char* path, int flags, std::string& error)
{
    char irregular[128];
    if (NotARegularFile(path, irregular, sizeof irregular)) {
        error = irregular;
        return false;
    }
    fd = _open(path, flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) return Fail(error, errno);
    struct _stati64 status;
    if (_fstati64(fd, &status) != 0) {
        int number = errno;
        _close(fd);
        fd = -1;
        return Fail(error, number);
    }
    if ((status.st_mode & _S_IFMT) != _S_IFREG) {
        _close(fd);
        fd = -1;
        error = "not a regular file";
        return false;
    }
    return true;
}

}  // namespace

RecordingFile::~RecordingFile()
{
    Close();
}

void RecordingFile::Close()
{
    if (fd_ >= 0) _close(fd_);
    fd_ = -1;
}

bool RecordingFile::OpenToRead(const char* path, std::string& error)
{
    Close();
    return OpenRegular(fd_, path, _O_RDONLY, error);
}

bool RecordingFile::OpenToAppend(const char* path, std::string& error)
{
    Close();
    return OpenRegular(fd_, path, _O_RDWR | _O_APPEND | _O_CREAT, error);
}

bool RecordingFile::Size(std::uint64_t& size, std::string& error)
{
    __int64 length = _filelengthi64(fd_);
    if (length < 0) return Fail(error, errno);
    size = static_cast<std::uint64_t>(length);
    return true;
}

bool RecordingFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t count, std::size_t& got,
                           std::string& error)
{
    got = 0;
    if (_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) return Fail(error, errno);
    while (got < count) {
        std::size_t chunk = count - got < (1u << 30) ? count - got : (1u << 30);
        int n = _read(fd_, buffer + got, static_cast<unsigned>(chunk));
        if (n < 0) return Fail(error, errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool RecordingFile::Append(std::string_view text, std::string& error)
{
    std::size_t written = 0;
    while (written < text.size()) {
        std::size_t chunk = text.size() - written < (1u << 30) ? text.size() - written : (1u << 30);
        int n = _write(fd_, text.data() + written, static_cast<unsigned>(chunk));
        if (n < 0) return Fail(error, errno);
        if (n == 0) return Fail(error, ENOSPC);
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool RecordingFile::CutTo(std::uint64_t size, std::string& error)
{
    errno_t number = _chsize_s(fd_, static_cast<__int64>(size));
    return number == 0 || Fail(error, number);
}

bool RecordingFile::Lock(std::string& error)
{
    OVERLAPPED at = LockByte();
    return LockFileEx(Handle(fd_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) ||
           FailWindows(error, "cannot lock the file");
}

void RecordingFile::Unlock()
{
    OVERLAPPED at = LockByte();
    UnlockFileEx(Handle(fd_), 0, 1, 0, &at);
}

}  // namespace nvx
