// A library case's process: loads the provider, protects the pages the
// checker placed its buffers and inputs in (CaseMemory.h), makes each call
// the checker asks for and says when it returned. It judges nothing: the
// checker reads the memory itself. What it can tell and the checker cannot
// (a no-access page made accessible, where a fault was) it reports, and a
// report can only fail a case.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CaseMemory.h"
#include "CheckOptions.h"
#include "CheckPlatform.h"
#include "ProviderLibrary.h"
#include "Session.h"

namespace nvx {

namespace {

// --- What the fault handler knows ---------------------------------------------

struct Region {
    std::uintptr_t begin;
    std::uintptr_t end;
    std::uintptr_t lowGuard;  // no-access from here to data
    std::uintptr_t data;
    std::uintptr_t highGuard;  // no-access from here to guardEnd
    std::uintptr_t guardEnd;
    bool input;
    // An input other than the call's is no-access: a touch of its pages is
    // a pointer kept from an earlier call.
    bool current;
};

// Fixed, so that the fault handler reads it without allocating.
Region regions[MaxPlacements];
int regionCount = 0;

char callInProgress[160] = "loading the library";

void SetCallInProgress(const char* text)
{
    std::snprintf(callInProgress, sizeof callInProgress, "%s", text);
}

// Formatting that is safe inside a fault handler: no allocation, no locale.
struct Text {
    char* at;
    char* end;
    Text& operator<<(const char* text)
    {
        while (*text && at + 1 < end) *at++ = *text++;
        *at = '\0';
        return *this;
    }
    Text& operator<<(unsigned long long number)
    {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number);
        while (count > 0 && at + 1 < end) *at++ = digits[--count];
        *at = '\0';
        return *this;
    }
    Text& Hex(std::uintptr_t number)
    {
        char digits[2 + 2 * sizeof number + 1] = "0x";
        int count = 2 * sizeof number;
        for (int i = 0; i < count; ++i)
            digits[2 + i] = "0123456789abcdef"[(number >> (4 * (count - 1 - i))) & 15];
        digits[2 + count] = '\0';
        return *this << digits;
    }
};

const char* Verb(FaultKind kind)
{
    return kind == FaultKind::Read ? "read" : kind == FaultKind::Write ? "wrote" : "touched";
}

void Report(const char* kind, const std::string& text = "")
{
    std::string line = text.empty() ? kind : std::string(kind) + "\t" + text;
    WriteReport(line.data(), line.size());
}

[[noreturn]] void Refuse(const std::string& request)
{
    Report("FAIL", "the checker's request \"" + request.substr(0, 60) +
                       "\" reached the case's process changed");
    EndChild();
}

class Calls {
public:
    Calls(TProviderEntry* entry, char* memory, std::size_t size)
        : entry_(entry), memory_(memory), size_(size)
    {
    }

    void Place(const std::string& request)
    {
        Placement place;
        if (regionCount == MaxPlacements || !ParsePlaceRequest(request, place) ||
            place.end > size_)
            Refuse(request);
        auto at = [this](std::size_t offset) {
            return reinterpret_cast<std::uintptr_t>(memory_ + offset);
        };
        Region& region = regions[regionCount++];
        region = Region{at(place.begin), at(place.begin + place.size),
                        at(place.lowGuard), at(place.data),
                        at(place.highGuard), at(place.end),
                        place.input, false};
        ProtectNoAccess(memory_ + place.lowGuard, place.data - place.lowGuard);
        ProtectNoAccess(memory_ + place.highGuard, place.end - place.highGuard);
        // An input is there during its calls only.
        if (place.input) ProtectNoAccess(memory_ + place.data, place.highGuard - place.data);
    }

    void Call(const std::string& request, RequestChannel& channel)
    {
        long code = 0;
        int input = -1, output = -1, used = 0;
        if (std::sscanf(request.c_str(), "call %ld %d %d%n", &code, &input, &output, &used) != 3 ||
            static_cast<std::size_t>(used) != request.size() || input < 0 ||
            input >= regionCount || output < 0 || output >= regionCount ||
            !regions[input].input || regions[output].input)
            Refuse(request);
        Region& text = regions[input];
        Region& reply = regions[output];
        auto callCode = static_cast<std::int32_t>(code);
        // Writable, as the client's memory is: a write into the input, by
        // whatever means, lands where the checker reads it.
        ProtectReadWrite(Address(text.data), text.highGuard - text.data);
        text.current = true;
        SetCallInProgress(Describe(callCode, Address(text.begin)).c_str());
        long stackLeft = 0;
        std::int32_t result = 0;
        auto start = std::chrono::steady_clock::now();
        try {
            result = CallEntry(entry_, callCode, Address(text.begin), Address(reply.begin),
                               &stackLeft);
        } catch (...) {
            Report("FAIL", Describe(callCode, Address(text.begin)) +
                               ": let a C++ exception escape the entry; catch every exception "
                               "inside it");
            EndChild();
        }
        auto took = std::chrono::steady_clock::now() - start;
        CheckGuards(reply, callCode, text, "its " + std::to_string(reply.end - reply.begin) +
                                                "-byte reply");
        CheckGuards(text, callCode, text, "its input");
        text.current = false;
        ProtectNoAccess(Address(text.data), text.highGuard - text.data);
        channel.result = result;
        channel.stackLeft = static_cast<std::int32_t>(stackLeft);
        channel.nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    }

private:
    static char* Address(std::uintptr_t at) { return reinterpret_cast<char*>(at); }

    // The no-access pages must still be no-access: a provider's own fault
    // handler may have unprotected one to finish an overrun there. Only
    // this process can tell. The page next to the buffer's own is asked,
    // where such an overrun lands first; a write further out is in the
    // bytes the checker reads itself.
    void CheckGuards(const Region& region, std::int32_t code, const Region& text,
                     const std::string& what)
    {
        const std::uintptr_t page = PageSize();
        const struct {
            std::uintptr_t at;
            const char* side;
        } guards[] = {{region.data - page, "before "}, {region.highGuard, "after "}};
        for (const auto& guard : guards) {
            if (IsNoAccess(Address(guard.at), page)) continue;
            Report("FAIL", Describe(code, Address(text.begin)) + ": made the no-access memory " +
                               guard.side + what +
                               " accessible; leave the protection of memory it was not given "
                               "as it is");
            EndChild();
        }
    }

    TProviderEntry* entry_;
    char* memory_;
    std::size_t size_;
};

}  // namespace

void DescribeFault(FaultKind kind, std::uintptr_t address, char* buffer, std::size_t size)
{
    Text text{buffer, buffer + size};
    text << "FAULT\t" << callInProgress << ": ";
    switch (kind) {
        case FaultKind::StackOverflow:
            text << "overflowed the stack; keep the entry's use of the stack bounded";
            return;
        case FaultKind::CxxException:
            text << "let a C++ exception escape the entry; catch every exception inside it";
            return;
        case FaultKind::Other:
            text << "crashed";
            return;
        default:
            break;
    }
    for (int i = 0; i < regionCount; ++i) {
        const Region& region = regions[i];
        if (region.input && !region.current && address >= region.data &&
            address < region.highGuard) {
            text << Verb(kind) << " the input of an earlier call after it returned (byte "
                 << static_cast<unsigned long long>(address - region.begin)
                 << " of it); an input is valid only during its call: copy what is kept";
            return;
        }
    }
    for (int i = 0; i < regionCount; ++i) {
        const Region& region = regions[i];
        unsigned long long limit = region.end - region.begin;
        if (address >= region.highGuard && address < region.guardEnd) {
            unsigned long long byte = address - region.begin;
            if (region.input) {
                text << "read past the end of its input (byte " << byte
                     << ", after the terminator at byte " << limit - 1
                     << "); stop reading at the terminator";
            } else {
                text << Verb(kind) << " past the " << limit << "-byte reply limit (byte " << byte
                     << "); keep the reply within " << limit << " bytes, terminator included";
            }
            return;
        }
        if (address >= region.lowGuard && address < region.data) {
            unsigned long long before = region.begin - address;
            if (region.input) {
                text << "read before the start of its input (byte -" << before
                     << "); read from its first byte on";
            } else {
                text << Verb(kind) << " before the start of its " << limit << "-byte reply (byte -"
                     << before << "); write only within the reply";
            }
            return;
        }
    }
    text << "crashed at address ";
    text.Hex(address);
}

void ServeCalls(char* memory, std::size_t size)
{
    PrepareChild();
    char reason[256];
    void* library = nvx::LoadLibraryAtPath(options.file.c_str(), reason, sizeof reason);
    SetCallInProgress((std::string("resolving ") + nvx::ProviderEntryName).c_str());
    TProviderEntry* entry =
        library ? nvx::FindProviderEntry(library, reason, sizeof reason) : nullptr;
    if (!entry) {
        Report("UNBOUND", reason);
        EndChild();
    }
    Report("BOUND");
    auto& channel = *reinterpret_cast<RequestChannel*>(memory);
    Calls calls(entry, memory, size);
    const unsigned long self = CurrentProcessId();
    for (std::uint32_t served = 0;;) {
        std::uint32_t asked = Watch(channel.asked, served);
        if (asked == served) {
            // Asleep until the checker rings, which it does when it sees this.
            channel.caseAsleep.store(1);
            if (channel.asked.load() == served && !WaitForRing()) EndChild();
            channel.caseAsleep.store(0);
            continue;
        }
        char line[sizeof channel.line + 1] = {};
        std::memcpy(line, channel.line, sizeof channel.line);
        std::string request = line;
        if (asked != served + 1) Refuse(request);
        served = asked;
        if (request == "end") break;
        if (request.compare(0, 6, "place ") == 0)
            calls.Place(request);
        else if (request.compare(0, 5, "call ") == 0)
            calls.Call(request, channel);
        else
            Refuse(request);
        // A copy of this process that a provider made (fork) shares the
        // memory too: only the process the checker started answers.
        if (CurrentProcessId() != self) _Exit(0);
        channel.answered.store(served, std::memory_order_release);
    }
    EndChild();
}

}  // namespace nvx
