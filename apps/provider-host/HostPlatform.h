// What nvx-provider-host needs from the platform, one implementation per
// platform (HostPlatform_posix.cpp, HostPlatform_windows.cpp).
#ifndef NVX_TOOLS_HOST_PLATFORM_H
#define NVX_TOOLS_HOST_PLATFORM_H

#include <cstddef>
#include <string>

#include "Status.h"

namespace nvx {

// Before the provider is loaded: the replies move to a channel of their
// own, and standard output becomes standard error, so nothing the provider
// prints can break a reply. Also ties the host's life to its parent's
// (Linux: a shell between the bridge and the host may not exec it) and
// makes a crash end the host at once, with no dialog or debugger
// (Windows). On failure, the stage is "take the channel", the subject
// standard output, and the reason the whole sentence a user is shown.
Status TakeProtocolChannel();

// Reads what there is of the requests into `data`: the count, 0 at their
// end, -1 on an error.
long ReadRequests(char* data, std::size_t size);

// Writes all of `data` on the protocol channel.
bool WriteReplies(const char* data, std::size_t size);

// The path to give the loader for `file`. Under Wine, a Unix path becomes
// the Windows path that Wine maps it to.
std::string LoaderPath(const char* file);

}  // namespace nvx

#endif
