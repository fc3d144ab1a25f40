#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Writing at the file-size limit raises SIGXFSZ, which ends the process
// unless it is caught or ignored: after a short write there, a retry would
// kill the program that only wanted its quotes.
bool AtSizeLimit(int fd)
{
    struct rlimit limit;
    struct stat status;
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
           fstat(fd, &status) == 0 && static_cast<rlim_t>(status.st_size) >= limit.rlim_cur;
}

// The loader's file rule, asked before anything is opened; then not
// blocking, and checked again on the descriptor: a FIFO put in its place
// since would wait for a writer.
bool OpenRegular(int& fd, const char* path, int flags, std::string& error)
{
    char irregular[128];
    if (NotARegularFile(path, irregular, sizeof irregular)) {
        error = irregular;
        return false;
    }
    do fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(error, errno);
    struct stat status;
    int mode = 0;
    bool ready = fstat(fd, &status) == 0;
    if (ready && !S_ISREG(status.st_mode)) {
        close(fd);
        fd = -1;
        error = "not a regular file";
        return false;
    }
    ready =
        ready && (mode = fcntl(fd, F_GETFL)) >= 0 && fcntl(fd, F_SETFL, mode & ~O_NONBLOCK) == 0;
    if (!ready) {
        int number = errno;
        close(fd);
        fd = -1;
        return Fail(error, number);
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
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool RecordingFile::OpenToRead(const char* path, std::string& error)
{
    Close();
    return OpenRegular(fd_, path, O_RDONLY, error);
}

bool RecordingFile::OpenToAppend(const char* path, std::string& error)
{
    Close();
    return OpenRegular(fd_, path, O_RDWR | O_APPEND | O_CREAT, error);
}

bool RecordingFile::Size(std::uint64_t& size, std::string& error)
{
    struct stat status;
    if (fstat(fd_, &status) != 0) return Fail(error, errno);
    size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

bool RecordingFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t count, std::size_t& got,
                           std::string& error)
{
    got = 0;
    while (got < count) {
        ssize_t n = pread(fd_, buffer + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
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
        ssize_t n = write(fd_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(error, errno);
        if (n == 0) return Fail(error, EIO);
        written += static_cast<std::size_t>(n);
        if (written < text.size() && AtSizeLimit(fd_)) return Fail(error, EFBIG);
    }
    return true;
}

bool RecordingFile::CutTo(std::uint64_t size, std::string& error)
{
    while (ftruncate(fd_, static_cast<off_t>(size)) != 0)
        if (errno != EINTR) return Fail(error, errno);
    return true;
}

bool RecordingFile::Lock(std::string& error)
{
    while (flock(fd_, LOCK_EX) != 0)
        if (errno != EINTR) return Fail(error, errno);
    return true;
}

void RecordingFile::Unlock()
{
    flock(fd_, LOCK_UN);
}

}  // namespace nvx
