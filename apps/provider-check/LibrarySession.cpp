// The provider's entry called in the case's own process, against buffers
// with no-access pages and canary bytes around them (Session.h).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "CheckPlatform.h"
#include "QuotedLine.h"
#include "Session.h"
#include "TextEscape.h"

namespace nvx {

namespace {

using nvx::ReplyLimit;

// --- What the fault handler knows ---------------------------------------------

struct Region {
    std::uintptr_t begin;  // the buffer, or the input text with its terminator
    std::uintptr_t end;
    std::uintptr_t lowGuard;  // no-access from here to lowGuardEnd
    std::uintptr_t lowGuardEnd;
    std::uintptr_t highGuard;  // no-access from here to highGuardEnd
    std::uintptr_t highGuardEnd;
    bool input;
};

// Fixed, so that the fault handler reads it without allocating.
constexpr int MaxRegions = 1024;
Region regions[MaxRegions];
int regionCount = 0;

char callInProgress[160] = "loading the library";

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

void AddRegion(const char* begin, std::size_t size, const GuardedPages& pages, bool input)
{
    if (regionCount == MaxRegions) return;
    auto at = [](const char* p) { return reinterpret_cast<std::uintptr_t>(p); };
    std::uintptr_t start = at(begin);
    regions[regionCount++] = Region{start,
                                    start + size,
                                    at(pages.lowGuard),
                                    at(pages.lowGuard) + pages.guardSize,
                                    at(pages.highGuard),
                                    at(pages.highGuard) + pages.guardSize,
                                    input};
}

}  // namespace

void SetCallInProgress(const char* text)
{
    std::snprintf(callInProgress, sizeof callInProgress, "%s", text);
}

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
        if (region.input && address >= region.begin && address < region.end &&
            kind != FaultKind::Read) {
            text << "wrote into its input (byte "
                 << static_cast<unsigned long long>(address - region.begin)
                 << "); the input is read-only: copy it before changing it";
            return;
        }
        unsigned long long limit = region.end - region.begin;
        if (address >= region.highGuard && address < region.highGuardEnd) {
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
        if (address >= region.lowGuard && address < region.lowGuardEnd) {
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

std::string Describe(std::int32_t code, const std::string& input)
{
    std::string text = "code " + std::to_string(code);
    bool plain = input.size() <= 24 && std::all_of(input.begin(), input.end(), [](char c) {
                     return IsText(static_cast<unsigned char>(c));
                 });
    if (plain) return text + " \"" + Printable(input) + "\"";
    return text + " with a " + std::to_string(input.size()) + "-character input";
}

namespace {

// Canary bytes: none is a NUL or plain text, and they differ from their
// neighbours, so that neither a terminator nor a copied text matches them.
char CanaryByte(std::size_t offset)
{
    return static_cast<char>(0x80 | ((offset * 37 + 11) & 0x7f));
}

// Where a buffer lies, with everything around it that must stay as it was.
struct Placed {
    GuardedPages pages;
    char* begin;
    std::size_t size;
    std::size_t dataSize;
    std::string canaries;  // what all of data holds outside the buffer
};

Placed Place(std::size_t size, Layout layout, std::size_t guardPages)
{
    std::size_t page = PageSize();
    std::size_t pages = (size + page - 1) / page;
    if (pages == 0) pages = 1;
    // Two pages of canaries at least, whatever the buffer's size.
    if (layout == Layout::StartsAfterNoAccess) pages += 2;
    Placed placed{AllocateGuarded(pages, guardPages), nullptr, size, pages * page, {}};
    placed.begin =
        layout == Layout::StartsAfterNoAccess ? placed.pages.data : placed.pages.highGuard - size;
    for (std::size_t i = 0; i < placed.dataSize; ++i) placed.canaries += CanaryByte(i);
    std::memcpy(placed.pages.data, placed.canaries.data(), placed.dataSize);
    return placed;
}

class LibrarySession : public Session {
public:
    LibrarySession(TProviderEntry* entry, Layout layout)
        : entry_(entry),
          list_(Place(nvx::ListReplyLimit, layout, 2)),
          field_(Place(nvx::FieldReplyLimit, layout, 2))
    {
        AddRegion(list_.begin, list_.size, list_.pages, false);
        AddRegion(field_.begin, field_.size, field_.pages, false);
    }

    // One call with a read-only copy of `input` and a pre-filled output
    // buffer of exactly the contract's size.
    Reply Call(std::int32_t code, const std::string& input) override
    {
        Placed& output = code == RequestSymbolList ? list_ : field_;
        std::size_t limit = ReplyLimit(code);
        std::memset(output.begin, 0xA5, limit);
        SetCallInProgress(Describe(code, input).c_str());
        const Placed& text = Input(input);
        long stackLeft = 0;
        std::int32_t result = 0;
        auto start = std::chrono::steady_clock::now();
        try {
            result = CallEntry(entry_, code, text.begin, output.begin, &stackLeft);
        } catch (...) {
            EndCase(Describe(code, input) +
                    ": let a C++ exception escape the entry; catch every exception inside it");
        }
        lastCall_ = std::chrono::steady_clock::now() - start;
        if (stackLeft != 0 && stackLeft_ == 0) stackLeft_ = stackLeft;
        CheckAround(output, code, input);
        CheckGuards(text, code, input, "its input");
        last_ = &output;
        const char* end = static_cast<const char*>(std::memchr(output.begin, '\0', limit));
        return Reply{result, std::string(output.begin, end ? end - output.begin : limit),
                     end != nullptr};
    }

    std::string LastReplyBytes() const override
    {
        return last_ ? std::string(last_->begin, last_->size) : std::string();
    }

    long StackLeft() const override { return stackLeft_; }

    double LastCallNanoseconds() const override
    {
        return std::chrono::duration<double, std::nano>(lastCall_).count();
    }

private:
    const Placed& Input(const std::string& text)
    {
        auto known = inputs_.find(text);
        if (known != inputs_.end()) return known->second;
        Placed copy = Place(text.size() + 1, Layout::EndsAtNoAccess, 1);
        std::memcpy(copy.begin, text.c_str(), text.size() + 1);
        ProtectReadOnly(copy.pages.data, copy.dataSize);
        AddRegion(copy.begin, copy.size, copy.pages, true);
        return inputs_.emplace(text, copy).first->second;
    }

    // The no-access pages must still be no-access: a provider's own fault
    // handler may have unprotected one to finish an overrun there.
    void CheckGuards(const Placed& placed, std::int32_t code, const std::string& input,
                     const std::string& what)
    {
        for (const char* guard : {placed.pages.lowGuard, placed.pages.highGuard}) {
            if (IsNoAccess(guard, placed.pages.guardSize)) continue;
            EndCase(Describe(code, input) + ": made the no-access memory " +
                    (guard == placed.pages.lowGuard ? "before " : "after ") + what +
                    " accessible; leave the protection of memory it was not given as it is");
        }
    }

    void CheckAround(const Placed& output, std::int32_t code, const std::string& input)
    {
        std::string limit = std::to_string(output.size);
        CheckGuards(output, code, input, "its " + limit + "-byte reply");
        const char* data = output.pages.data;
        const char* canaries = output.canaries.data();
        std::size_t before = static_cast<std::size_t>(output.begin - data);
        std::size_t after = before + output.size;
        if (std::memcmp(data, canaries, before) == 0 &&
            std::memcmp(data + after, canaries + after, output.dataSize - after) == 0)
            return;
        // The changed byte nearest the buffer says by how much it was missed.
        for (const char* at = output.begin; at-- > data;) {
            if (*at == canaries[at - data]) continue;
            EndCase(Describe(code, input) + ": wrote before the start of its " + limit +
                    "-byte reply (byte -" + std::to_string(output.begin - at) +
                    ", found changed after the call); write only within the reply");
        }
        for (const char* at = data + after; at < data + output.dataSize; ++at) {
            if (*at == canaries[at - data]) continue;
            EndCase(Describe(code, input) + ": wrote past the " + limit +
                    "-byte reply limit (byte " + std::to_string(at - output.begin) +
                    ", found changed after the call); keep the reply within " + limit +
                    " bytes, terminator included");
        }
    }

    TProviderEntry* entry_;
    Placed list_;
    Placed field_;
    const Placed* last_ = nullptr;
    std::map<std::string, Placed> inputs_;
    long stackLeft_ = 0;
    std::chrono::steady_clock::duration lastCall_{};
};

}  // namespace

std::unique_ptr<Session> OpenLibrarySession(TProviderEntry* entry, Layout layout)
{
    return std::make_unique<LibrarySession>(entry, layout);
}

}  // namespace nvx
