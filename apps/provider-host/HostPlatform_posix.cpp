/*
 * Keeps the replies of the protocol apart from whatever the provider prints. TakeProtocolChannel
 * has to run before WriteReplies: it copies the real standard output to a private descriptor,
 * which WriteReplies uses, and points descriptor 1 at standard error. ReadRequests reads standard
 * input as it stands.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "HostPlatform.h"

namespace nvx {

namespace {

int protocolChannel = -1;

}  // namespace

Status TakeProtocolChannel()
{
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    std::fflush(stdout);
    // Takes the lowest free descriptor from 3 up, marked close-on-exec, so a program the provider
    // starts does not inherit it.
    protocolChannel = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (protocolChannel < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        const char* words = std::strerror(errno);
        return Status::Error("take the channel", "standard output",
                             std::string("cannot move the replies off standard output: ") + words);
    }
    return Status();
}

long ReadRequests(char* data, std::size_t size)
{
    for (;;) {
        ssize_t count = read(STDIN_FILENO, data, size);
        if (count >= 0 || errno != EINTR) return static_cast<long>(count);
    }
}

bool WriteReplies(const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t written = write(protocolChannel, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string LoaderPath(const char* file)
{
    return file;
}

}  // namespace nvx
