#include "StandardOutput.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nvx {

bool FinishStandardOutput(const char* program)
{
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    // An earlier write's errno may be gone; the flush's is the one known.
    std::fprintf(stderr, "%s: cannot write the output: %s\n", program,
                 errno != 0 ? std::strerror(errno) : "a write failed");
    return false;
}

}  // namespace nvx
