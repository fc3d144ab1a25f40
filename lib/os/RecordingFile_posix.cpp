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

}  // namespace

void RecordingFile::Close()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// The loader's file rule, asked before anything is opened; then not
// blocking, and checked again on the descriptor: a FIFO put in its place
// since would wait for a writer.
Status RecordingFile::Open(const char* path, Access access)
{
    Close();
    path_ = path;
    int flags = access == Access::Read ? O_RDONLY : O_RDWR | O_APPEND | O_CREAT;
    char irregular[128];
    if (NotARegularFile(path, irregular, sizeof irregular)) return Failed("open", irregular);
    int fd;
    do fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return Failed("open", std::strerror(errno));
    if (NotARegularDescriptor(fd, irregular, sizeof irregular)) {
        close(fd);
        return Failed("open", irregular);
    }
    int mode = fcntl(fd, F_GETFL);
    bool ready = mode >= 0 && fcntl(fd, F_SETFL, mode & ~O_NONBLOCK) == 0;
    if (!ready) {
        int number = errno;
        close(fd);
        return Failed("open", std::strerror(number));
    }
    fd_ = fd;
    return {};
}

Status RecordingFile::Size(std::uint64_t& size)
{
    struct stat status;
    if (fstat(fd_, &status) != 0) return Failed("size", std::strerror(errno));
    size = static_cast<std::uint64_t>(status.st_size);
    return {};
}

Status RecordingFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t count,
                             std::size_t& got)
{
    got = 0;
    while (got < count) {
        ssize_t n = pread(fd_, buffer + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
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
        ssize_t n = write(fd_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failed("append", std::strerror(errno));
        if (n == 0) return Failed("append", std::strerror(EIO));
        written += static_cast<std::size_t>(n);
        if (written < text.size() && AtSizeLimit(fd_))
            return Failed("append", std::strerror(EFBIG));
    }
    return {};
}

Status RecordingFile::CutTo(std::uint64_t size)
{
    while (ftruncate(fd_, static_cast<off_t>(size)) != 0)
        if (errno != EINTR) return Failed("cut", std::strerror(errno));
    return {};
}

Status RecordingFile::Lock()
{
    while (flock(fd_, LOCK_EX) != 0)
        if (errno != EINTR) return Failed("lock", std::strerror(errno));
    return {};
}

void RecordingFile::Unlock()
{
    flock(fd_, LOCK_UN);
}

}  // namespace nvx
