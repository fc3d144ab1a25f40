// How a case's calls reach the provider. The cases ask only a Session: the
// library loaded into the case's own process (LibrarySession.cpp), or a
// provider process that the case's process starts (ProcessSession.cpp).
#ifndef NVX_CHECK_SESSION_H
#define NVX_CHECK_SESSION_H

#include <cstdint>
#include <memory>
#include <string>

#include "ProviderContract.h"

namespace nvx {

struct Reply {
    std::int32_t result;
    std::string text;  // up to the terminator, or the whole limit without one
    bool terminated;
};

class Session {
public:
    virtual ~Session() = default;
    // One call. A call seen to break the memory it was given, or one that a
    // provider process fails or answers past the limit, ends the case there
    // (EndCase).
    virtual Reply Call(std::int32_t code, const std::string& input) = 0;
    // The last call's whole reply buffer, as it reads now.
    virtual std::string LastReplyBytes() const = 0;
    // Bytes of arguments the entry left on the stack when the caller
    // expected it to remove them (32-bit Windows); 0 elsewhere.
    virtual long StackLeft() const = 0;
    virtual double LastCallNanoseconds() const = 0;
};

// "code 2 \"IBM\"" (escaped as TextEscape.h does), or the input's length
// when it is long or not plain text.
std::string Describe(std::int32_t code, const std::string& input);

// "\"n/a\"": a reply for a message, quoted, escaped and cut short
// (ShownText).
std::string Shown(const std::string& text);

// Provided by the checker: ends the case with `failure` as its verdict (or
// an earlier failure of the same case), reported from this process.
[[noreturn]] void EndCase(const std::string& failure);

// Where the reply buffers lie: ending at a no-access page, so that a write
// past the limit faults at its first byte; or starting right after one,
// with canary bytes over at least two pages after the limit, so that a
// write that faults nowhere (the kernel's copy stopping at a no-access
// page, a provider's own fault handler unprotecting one) is still seen.
// In both, every byte before and after the buffer is checked after each
// call, as is every no-access page around it.
enum class Layout { EndsAtNoAccess, StartsAfterNoAccess };

// The provider's entry called in this process, with read-only inputs
// followed by a no-access page.
std::unique_ptr<Session> OpenLibrarySession(TProviderEntry* entry, Layout layout);

// A provider process started from `command`, greeted and answering every
// call within `timeoutSeconds` from now, the deadline of the case. Null
// when it does not greet: `failure` says why, and `unbound` is true when
// nothing can be checked, as for a library that cannot be bound (it cannot
// be started, ends or refuses before its greeting, or greets wrongly),
// false when that is a failure (it crashed, hung, or wrote too soon).
// `version` is the protocol version it greeted with.
std::unique_ptr<Session> OpenProcessSession(const std::string& command, int timeoutSeconds,
                                            std::string& failure, bool& unbound, int& version);

// What the call in progress is, for a fault report: "loading the library"
// until the first call.
void SetCallInProgress(const char* text);

}  // namespace nvx

#endif
