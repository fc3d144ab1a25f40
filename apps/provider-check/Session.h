// How a case's calls reach the provider. The cases run in the checker and
// ask only a Session: the library, loaded into a case's process of its own
// that makes the calls on memory the checker reads (LibrarySession.cpp), or
// a provider process that the checker starts (ProcessSession.cpp).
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
    // After the case's last call: how the provider lets its process end, and
    // what it did since its calls returned, which may end the case too.
    virtual void Finish() = 0;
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

// What ends a case before its body does: `failure` as its verdict (or an
// earlier failure of the same case); `unbound` when nothing can be checked,
// as for a library that cannot be bound.
struct CaseEnded {
    std::string failure;
    bool unbound = false;
};
// A case the checker was asked to stop (StopRequest) in.
struct CaseStopped {};

[[noreturn]] inline void EndCase(const std::string& failure)
{
    throw CaseEnded{failure};
}
[[noreturn]] inline void EndUnbound(const std::string& reason)
{
    throw CaseEnded{reason, true};
}

// Where the reply buffers lie: ending at a no-access page, so that a write
// past the limit faults at its first byte; or starting right after one. In
// both, sixteen pages of canary bytes lie on the buffer's other side and
// sixteen no-access pages beyond, and every byte of them is checked after
// each call and at the end of the case, as is every no-access page.
enum class Layout { EndsAtNoAccess, StartsAfterNoAccess };

// The library loaded in a case's process of its own, its entry bound,
// within `timeoutSeconds` from now, the deadline of the case's calls;
// inputs are read-only and followed by a no-access page. A library that
// cannot be loaded or bound ends the case unbound (EndUnbound). `argc` and
// `argv` are the checker's own.
std::unique_ptr<Session> OpenLibrarySession(Layout layout, int timeoutSeconds, int argc,
                                            char** argv);

// A provider process started from `command`, greeted and answering every
// call within `timeoutSeconds` from now, the deadline of the case. One
// that does not greet ends the case: unbound when nothing can be checked,
// as for a library that cannot be bound (it cannot be started, ends or
// refuses before its greeting, or greets wrongly), failed when that is a
// failure (it crashed, hung, or wrote too soon). `version` is the protocol
// version it greeted with.
std::unique_ptr<Session> OpenProcessSession(const std::string& command, int timeoutSeconds,
                                            int& version);

}  // namespace nvx

#endif
