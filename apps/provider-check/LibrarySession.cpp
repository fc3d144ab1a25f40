// A library's calls, made by a case's process of its own (CaseCalls.cpp) on
// buffers that the checker placed in memory it shares with that process
// (CaseMemory.h) and judges itself: the reply, the canary bytes and
// no-access pages around every buffer, the input, each read after the call
// returned and again once the case's process has ended. The provider runs in
// the case's process and can write there whatever it likes; it cannot
// change what the checker reads here, nor make a call the checker did not
// ask for count.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "CaseMemory.h"
#include "CaseProcess.h"
#include "CheckOptions.h"
#include "CheckPlatform.h"
#include "Session.h"

namespace nvx {

namespace {

using nvx::ReplyLimit;
using Clock = CaseProcess::Clock;

// Around each reply: no-access pages on both sides, and accessible canary
// pages on the side where the reply does not meet them, so that a write
// that faults nowhere (the kernel's copy stopping at a no-access page, a
// provider's own fault handler unprotecting one) is still seen, however
// far it goes.
constexpr std::size_t ReplyGuardPages = 16;
constexpr std::size_t ReplyCanaryPages = 16;
// An input ends at a no-access page and starts after one.
constexpr std::size_t InputGuardPages = 1;

// Canary bytes: none is a NUL or plain text, and they differ from their
// neighbours, so that neither a terminator nor a copied text matches them.
// They repeat every 128 bytes.
char CanaryByte(std::size_t offset)
{
    return static_cast<char>(0x80 | ((offset * 37 + 11) & 0x7f));
}
constexpr std::size_t CanaryPeriod = 128;

struct CanaryPattern {
    char bytes[4096 + CanaryPeriod];
    CanaryPattern()
    {
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = CanaryByte(i);
    }
};
const CanaryPattern canaries;

void FillCanaries(char* at, std::size_t offset, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) at[i] = CanaryByte(offset + i);
}

bool AreCanaries(const char* at, std::size_t offset, std::size_t size)
{
    const std::size_t chunk = sizeof canaries.bytes - CanaryPeriod;
    for (std::size_t done = 0; done < size; done += chunk) {
        std::size_t part = std::min(chunk, size - done);
        if (std::memcmp(at + done, canaries.bytes + (offset + done) % CanaryPeriod, part) != 0)
            return false;
    }
    return true;
}

// A buffer or an input where the checker placed it.
struct Slot {
    Placement place;
    int index = -1;  // in the case's process's table
    // An input: its text and terminator. A reply buffer: what the last
    // call into it left there, once one has returned.
    std::string expected;
    bool used = false;
    std::int32_t code = 0;  // the call that left it, for what is said
    std::string input;
};

std::size_t PagesFor(std::size_t bytes)
{
    std::size_t page = PageSize();
    return std::max<std::size_t>(1, (bytes + page - 1) / page);
}

// The case's memory, released when the session ends, after its process.
struct OwnedMemory : SharedMemory {
    explicit OwnedMemory(std::size_t size) : SharedMemory(CreateSharedMemory(size)) {}
    ~OwnedMemory() { ReleaseSharedMemory(*this); }
    OwnedMemory(const OwnedMemory&) = delete;
    OwnedMemory& operator=(const OwnedMemory&) = delete;
};

class LibrarySession : public Session {
public:
    LibrarySession(Layout layout, int timeoutSeconds, int argc, char** argv)
        : timeoutSeconds_(timeoutSeconds),
          deadline_(Clock::now() + std::chrono::seconds(timeoutSeconds)),
          memory_(MemorySize())
    {
        new (memory_.base) RequestChannel();
        used_ = PageSize();
        list_ = PlaceReply(nvx::ListReplyLimit, layout);
        field_ = PlaceReply(nvx::FieldReplyLimit, layout);
        process_ = std::make_unique<CaseProcess>(memory_, argc, argv);
        std::string kind, text;
        for (;;) {
            if (!Await(kind, text, deadline_)) continue;
            if (kind == "BOUND") break;
            if (kind == "UNBOUND") {
                AwaitEnd();
                EndUnbound(text);
            }
            Judge(kind, text);
        }
        for (Slot* reply : {&list_, &field_}) Announce(*reply);
    }

    Reply Call(std::int32_t code, const std::string& input) override
    {
        Slot& output = code == RequestSymbolList ? list_ : field_;
        std::size_t limit = ReplyLimit(code);
        char* reply = memory_.base + output.place.begin;
        if (output.used) CheckKept(output, "when the next call into the same buffer was made");
        std::memset(reply, 0xA5, limit);
        Slot& text = Input(input);
        char request[64];
        std::snprintf(request, sizeof request, "call %ld %d %d", static_cast<long>(code),
                      text.index, output.index);
        calling_ = &text;
        callCode_ = code;
        callInput_ = input;
        Ask(request, Describe(code, input) + ": ");
        calling_ = nullptr;
        const RequestChannel& channel = Channel();
        std::int32_t result = channel.result;
        if (channel.stackLeft != 0 && stackLeft_ == 0) stackLeft_ = channel.stackLeft;
        lastCallNanoseconds_ = static_cast<double>(channel.nanoseconds);
        output.expected.assign(reply, limit);
        output.used = true;
        output.code = code;
        output.input = input;
        last_ = &output;
        CheckAround(output, code, input, "after the call");
        CheckInput(text, code, input, "after the call");
        const char* end = static_cast<const char*>(std::memchr(reply, '\0', limit));
        return Reply{result, std::string(reply, end ? end - reply : limit), end != nullptr};
    }

    // The process ends as the client's does, the library still loaded; what
    // it did to the memory up to then is read once more.
    void Finish() override
    {
        Tell("end");
        auto endBy = Clock::now() + std::chrono::seconds(timeoutSeconds_);
        const char* where =
            ", after the last call, as the process ended (in a destructor or an "
            "atexit handler)";
        std::string kind, text;
        for (Heard heard; (heard = Listen(endBy, kind, text)) != Heard::Ended;) {
            if (heard == Heard::Nothing)
                EndCase("kept the process from ending for " + std::to_string(timeoutSeconds_) +
                        " s" + where + "; a program that loaded it must be able to exit");
            Judge(kind, text);
        }
        const ChildEnding& ending = process_->Ending();
        if (ending.crashed) EndCase("crashed with " + ending.how + where);
        if (ending.exitStatus != 0)
            EndCase("set the exit status " + std::to_string(ending.exitStatus) + where +
                    "; leave the status to the program that loaded it");
        const char* atTheEnd = "at the end of the case";
        for (Slot* reply : {&list_, &field_}) {
            if (reply->used) CheckKept(*reply, atTheEnd);
            CheckAround(*reply, reply->code, reply->input, atTheEnd);
        }
        for (auto& input : inputs_) CheckInput(input.second, 0, input.first, atTheEnd);
    }

    std::string LastReplyBytes() const override
    {
        return last_ ? std::string(memory_.base + last_->place.begin, last_->place.size)
                     : std::string();
    }

    long StackLeft() const override { return stackLeft_; }

    double LastCallNanoseconds() const override { return lastCallNanoseconds_; }

private:
    static std::size_t ReplyPages(std::size_t size)
    {
        return 2 * ReplyGuardPages + ReplyCanaryPages + PagesFor(size);
    }

    // Room for the request channel, both replies and an input of every call
    // the cases make: a list or two, the symbols, and a few of their own.
    static std::size_t MemorySize()
    {
        std::size_t inputs = (options.symbols.size() + 16) *
                             (2 * InputGuardPages + PagesFor(nvx::ListTextLimit + 1));
        return (1 + ReplyPages(nvx::ListReplyLimit) + ReplyPages(nvx::FieldReplyLimit) + inputs) *
               PageSize();
    }

    Slot Take(std::size_t dataPages, std::size_t guardPages)
    {
        std::size_t page = PageSize();
        Slot slot;
        slot.place.lowGuard = used_;
        slot.place.data = used_ + guardPages * page;
        slot.place.highGuard = slot.place.data + dataPages * page;
        slot.place.end = slot.place.highGuard + guardPages * page;
        if (slot.place.end > memory_.size || placed_ == MaxPlacements) {
            std::fprintf(stderr, "nvx-provider-check: a case made more calls with distinct "
                                 "inputs than the checker has room for\n");
            std::exit(3);
        }
        used_ = slot.place.end;
        slot.index = placed_++;
        return slot;
    }

    Slot PlaceReply(std::size_t size, Layout layout)
    {
        Slot slot = Take(PagesFor(size) + ReplyCanaryPages, ReplyGuardPages);
        slot.place.size = size;
        slot.place.begin = layout == Layout::StartsAfterNoAccess ? slot.place.data
                                                                 : slot.place.highGuard - size;
        FillCanaries(memory_.base + slot.place.lowGuard, 0,
                     slot.place.end - slot.place.lowGuard);
        return slot;
    }

    RequestChannel& Channel() { return *reinterpret_cast<RequestChannel*>(memory_.base); }

    void Announce(const Slot& slot) { Ask(PlaceRequest(slot.place), ""); }

    // Puts the next request where the case's process takes it, and rings
    // when that process sleeps.
    std::uint32_t Tell(const std::string& request)
    {
        RequestChannel& channel = Channel();
        std::snprintf(channel.line, sizeof channel.line, "%s", request.c_str());
        std::uint32_t number = ++asked_;
        channel.asked.store(number);
        if (channel.caseAsleep.load()) process_->Send("", deadline_);
        return number;
    }

    // One request carried out, within the case's deadline. `call` names the
    // call for what is said when it is not.
    void Ask(const std::string& request, const std::string& call)
    {
        std::uint32_t number = Tell(request);
        RequestChannel& channel = Channel();
        std::uint32_t answered = Watch(channel.answered, number - 1);
        std::string kind, text;
        while (answered == number - 1) {
            // A call that takes its time: its end, a fault or a failure is
            // heard on the report channel, looked at every millisecond.
            if (Await(kind, text, std::min(deadline_, Clock::now() + std::chrono::milliseconds(1))))
                Judge(kind, text);
            answered = channel.answered.load(std::memory_order_acquire);
        }
        if (answered != number)
            EndCase(call + "the case's process answered request " + std::to_string(answered) +
                    " while request " + std::to_string(number) +
                    " was in progress; write nothing into memory the provider was never given");
    }

    // A copy of each distinct input, readable during its calls only, so
    // that a pointer kept from an earlier call faults when it is read.
    Slot& Input(const std::string& text)
    {
        auto known = inputs_.find(text);
        if (known != inputs_.end()) return known->second;
        Slot slot = Take(PagesFor(text.size() + 1), InputGuardPages);
        slot.place.input = true;
        slot.place.size = text.size() + 1;
        slot.place.begin = slot.place.highGuard - slot.place.size;
        slot.expected.assign(text.c_str(), text.size() + 1);
        char* base = memory_.base + slot.place.lowGuard;
        FillCanaries(base, 0, slot.place.end - slot.place.lowGuard);
        std::memcpy(memory_.base + slot.place.begin, slot.expected.data(), slot.place.size);
        Announce(slot);
        return inputs_.emplace(text, slot).first->second;
    }

    std::string Flooded() const
    {
        return "wrote more than " + std::to_string(CaseProcess::ReportChannelLimit / (1 << 20)) +
               " MiB into the checker's report channel, a descriptor it was never given; write " +
               "only into what the provider opened itself";
    }

    enum class Heard { Report, Nothing, Ended };

    // What came on the report channel by `until`; a flood, or a request to
    // stop the checker, ends the case here.
    Heard Listen(Clock::time_point until, std::string& kind, std::string& text)
    {
        switch (process_->Next(until, kind, text)) {
            case CaseProcess::Event::Report:
                return Heard::Report;
            case CaseProcess::Event::TimedOut:
                return Heard::Nothing;
            case CaseProcess::Event::Flooded:
                EndCase(Flooded());
            case CaseProcess::Event::Stopped:
                throw CaseStopped{};
            case CaseProcess::Event::Ended:
                break;
        }
        return Heard::Ended;
    }

    // The next report of the case's process by `until`; false when none came
    // by then. How the process ended, or the case's deadline passed, ends
    // the case.
    bool Await(std::string& kind, std::string& text, Clock::time_point until)
    {
        Heard heard = Listen(until, kind, text);
        if (heard == Heard::Report) return true;
        if (heard == Heard::Nothing) {
            if (Clock::now() < deadline_) return false;
            EndCase("no answer in " + std::to_string(timeoutSeconds_) +
                    " s; every call must return");
        }
        const ChildEnding& ending = process_->Ending();
        // A write into the input is what the call did first, whatever it
        // crashed of next (a read past a terminator it overwrote).
        if (calling_) CheckInput(*calling_, callCode_, callInput_, "as the process ended");
        if (ending.crashed)
            EndCase(fault_.empty() ? "crashed with " + ending.how : fault_ + " [" + ending.how + "]");
        EndCase("the process exited with status " + std::to_string(ending.exitStatus) +
                (fault_.empty() ? " during a call" : " after: " + fault_) +
                "; a provider must return from every call");
    }

    // A report between answers: a fault's description is kept for the
    // crash that follows it; a failure the case's process saw ends the case.
    // Anything else counts for nothing.
    void Judge(const std::string& kind, const std::string& text)
    {
        if (kind == "FAULT") {
            if (fault_.empty()) fault_ = text;
        } else if (kind == "FAIL") {
            AwaitEnd();
            EndCase(text);
        }
    }

    // A case's process that reported it cannot go on is ending already, as
    // a program does: it is given until the deadline to end on its own.
    void AwaitEnd()
    {
        std::string kind, text;
        while (Listen(deadline_, kind, text) == Heard::Report) {
        }
    }

    // The reply as the call left it: the client reads it after the call, as
    // long as it likes.
    void CheckKept(const Slot& reply, const char* when)
    {
        const char* now = memory_.base + reply.place.begin;
        if (std::memcmp(now, reply.expected.data(), reply.place.size) == 0) return;
        std::size_t byte = 0;
        while (now[byte] == reply.expected[byte]) ++byte;
        auto text = [](const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); };
        EndCase(Describe(reply.code, reply.input) +
                ": the reply changed after the call returned (byte " + std::to_string(byte) +
                "): " + Shown(text(reply.expected)) + " read " +
                Shown(text(std::string(now, reply.place.size))) + " " + when +
                "; finish the reply before returning and write no more into it");
    }

    // Every byte around the reply, no-access pages included, as the checker
    // left it; the changed byte nearest the reply says by how much it was
    // missed.
    void CheckAround(const Slot& output, std::int32_t code, const std::string& input,
                     const char* when)
    {
        const Placement& place = output.place;
        const char* base = memory_.base + place.lowGuard;
        std::size_t before = place.begin - place.lowGuard;
        std::size_t after = before + place.size;
        std::size_t all = place.end - place.lowGuard;
        if (AreCanaries(base, 0, before) && AreCanaries(base + after, after, all - after)) return;
        std::string limit = std::to_string(place.size);
        for (std::size_t at = before; at-- > 0;) {
            if (base[at] == CanaryByte(at)) continue;
            EndCase(Describe(code, input) + ": wrote before the start of its " + limit +
                    "-byte reply (byte -" + std::to_string(before - at) + ", found changed " +
                    when + "); write only within the reply");
        }
        for (std::size_t at = after; at < all; ++at) {
            if (base[at] == CanaryByte(at)) continue;
            EndCase(Describe(code, input) + ": wrote past the " + limit +
                    "-byte reply limit (byte " + std::to_string(at - before) + ", found changed " +
                    when + "); keep the reply within " + limit + " bytes, terminator included");
        }
    }

    // The protection stops a plain store; a provider's own fault handler
    // that unprotects the page, or a write through /proc/self/mem, gets
    // past it and is seen here. `code` 0 at the end of the case, when the
    // call is the input's own.
    void CheckInput(const Slot& text, std::int32_t code, const std::string& input,
                    const char* when)
    {
        const Placement& place = text.place;
        const char* base = memory_.base + place.lowGuard;
        std::size_t before = place.begin - place.lowGuard;
        std::size_t all = place.end - place.lowGuard;
        std::string call = code ? Describe(code, input) : "the input " + Shown(input);
        for (std::size_t byte = 0; byte < place.size; ++byte)
            if (base[before + byte] != text.expected[byte])
                EndCase(call + ": wrote into its input (byte " + std::to_string(byte) +
                        ", found changed " + when +
                        "); the input is read-only: copy it before changing it");
        if (AreCanaries(base, 0, before)) {
            std::size_t after = before + place.size;
            if (AreCanaries(base + after, after, all - after)) return;
            EndCase(call + ": wrote past the end of its input (found changed " + when +
                    "); the input is read-only: copy it before changing it");
        }
        EndCase(call + ": wrote before the start of its input (found changed " + when +
                "); the input is read-only: copy it before changing it");
    }

    int timeoutSeconds_;
    Clock::time_point deadline_;
    OwnedMemory memory_;
    std::size_t used_ = 0;
    int placed_ = 0;
    Slot list_;
    Slot field_;
    std::map<std::string, Slot> inputs_;
    std::unique_ptr<CaseProcess> process_;
    std::uint32_t asked_ = 0;
    std::string fault_;
    // The input of the call in progress.
    const Slot* calling_ = nullptr;
    std::int32_t callCode_ = 0;
    std::string callInput_;
    const Slot* last_ = nullptr;
    long stackLeft_ = 0;
    double lastCallNanoseconds_ = 0;
};

}  // namespace

std::unique_ptr<Session> OpenLibrarySession(Layout layout, int timeoutSeconds, int argc,
                                            char** argv)
{
    return std::make_unique<LibrarySession>(layout, timeoutSeconds, argc, argv);
}

}  // namespace nvx
