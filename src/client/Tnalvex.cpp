#include "Tnalvex.h"

#include <cstdio>
#include <cstring>

#include "ProviderLibrary.h"

char ReplyBuffer[nvx::FieldReplyLimit];

namespace {

using nvx::MessageChars;

const char NotAFieldMessage[] = "request code 1 refreshes the symbol list and is not a field";

// Copies at most `width` of the `length` characters at `text` into `field`
// and zero-fills the rest of its `width` bytes. The text may lie inside the
// field itself (SetCurrent(CurrentSymbol() + 1)).
void CopyFixedWidth(char* field, std::size_t width, const char* text, std::size_t length)
{
    if (length > width) length = width;
    std::memmove(field, text, length);
    std::memset(field + length, 0, width - length);
}

}  // namespace

TNalvex::TNalvex()
{
    Bind(nullptr);
}

TNalvex::TNalvex(const char* list)
{
    Bind(nullptr);
    AddSymbols(list);
}

TNalvex::TNalvex(const char* list, const char* providerFile)
{
    Bind(providerFile ? providerFile : "");
    AddSymbols(list);
}

TNalvex::~TNalvex() = default;

// A null `providerFile` is the provider found by the client's own search.
void TNalvex::Bind(const char* providerFile)
{
    char reason[MessageChars];
    void* library = providerFile
                        ? nvx::LoadLibraryAtPath(providerFile, reason, sizeof reason)
                        : nvx::LoadProviderLibrary(nvx::ProviderFile, reason, sizeof reason);
    FEntry = library ? nvx::FindProviderEntry(library, reason, sizeof reason) : nullptr;

    ClearSymbols();
    std::memset(FCurrent, 0, sizeof FCurrent);
    FRefreshed = 0;
    std::memset(FMessage, 0, sizeof FMessage);
    FLastFailed = 0;
    if (!FEntry) {
        char text[sizeof reason + 64];
        std::snprintf(text, sizeof text, "provider unavailable: %s: %s",
                      providerFile ? providerFile : nvx::ProviderFile, reason);
        KeepMessage(text);
    }
}

void TNalvex::ClearSymbols()
{
    std::memset(FSymbols, 0, sizeof FSymbols);
    FRequestLength = 0;
    FRequest[0] = '\0';
}

// Pieces are read straight from the caller's text, so a list of any length
// fills every free slot; pieces past the last slot are dropped.
void TNalvex::AddSymbols(const char* list)
{
    FRefreshed = 0;
    int slot = SymbolCount();
    const char* piece = list ? list : "";
    while (slot < MaxSymbols && *piece) {
        std::size_t length = std::strcspn(piece, ",");
        if (length > 0) {
            // The slot's last byte stays as ClearSymbols wrote it: the
            // terminator.
            CopyFixedWidth(FSymbols[slot], SymbolChars, piece, length);
            ++slot;
            // At most MaxSymbols slots of SymbolChars and a "+": it fits.
            std::size_t kept = length < SymbolChars ? length : SymbolChars;
            std::memcpy(FRequest + FRequestLength, piece, kept);
            FRequestLength = static_cast<std::uint16_t>(FRequestLength + kept);
            FRequest[FRequestLength++] = '+';
        }
        piece += length;
        if (*piece == ',') ++piece;
    }
    FRequest[FRequestLength] = '\0';
}

int TNalvex::SymbolCount() const
{
    int count = 0;
    while (count < MaxSymbols && FSymbols[count][0] != '\0') ++count;
    return count;
}

// Slots are filled without gaps, so a used slot is one with a first
// character.
void TNalvex::SelectSymbol(int index)
{
    if (index < 0 || index >= MaxSymbols || FSymbols[index][0] == '\0') return;
    std::memcpy(FCurrent, FSymbols[index], sizeof FCurrent);
}

void TNalvex::SetCurrent(const char* symbol)
{
    if (!symbol) symbol = "";
    CopyFixedWidth(FCurrent, SymbolChars, symbol, strnlen(symbol, SymbolChars));
    FCurrent[SymbolChars] = '\0';
}

// No terminator when the text fills the whole field.
void TNalvex::KeepMessage(const char* text)
{
    CopyFixedWidth(FMessage, MessageChars, text, strnlen(text, MessageChars));
}

std::string_view TNalvex::StatusMessage() const
{
    const void* end = std::memchr(FMessage, '\0', sizeof FMessage);
    std::size_t length = end ? static_cast<const char*>(end) - FMessage : sizeof FMessage;
    return std::string_view(FMessage, length);
}

void TNalvex::Refresh()
{
    FLastFailed = 1;
    if (!FEntry) return;
    char reply[nvx::ListReplyLimit];
    reply[0] = '\0';
    std::int32_t result = FEntry(RequestSymbolList, FRequest, reply);
    FRefreshed = 1;
    FLastFailed = result != 0;
    if (result != 0) KeepMessage(reply);
}

// GetField's work, inline so that GetFieldAsFloat makes no call of its own
// before the provider's.
inline const char* TNalvex::Ask(int code)
{
    // A provider may write 256 bytes for the list code, one more than
    // ReplyBuffer holds, and would take the current symbol as its new list.
    if (code == RequestSymbolList) KeepMessage(NotAFieldMessage);
    if (!FEntry || code == RequestSymbolList) {
        FLastFailed = 1;
        ReplyBuffer[0] = '\0';
        return ReplyBuffer;
    }
    if (!FRefreshed) Refresh();
    std::int32_t result = FEntry(code, FCurrent, ReplyBuffer);
    FLastFailed = result != 0;
    if (result != 0) KeepMessage(ReplyBuffer);
    return ReplyBuffer;
}

const char* TNalvex::GetField(int code)
{
    return Ask(code);
}

double TNalvex::GetFieldAsFloat(int code)
{
    // A provider that left no NUL in ReplyBuffer still has its number read,
    // up to the buffer's end.
    const char* text = Ask(code);
    return nvx::ParseQuoteNumber(text, strnlen(text, nvx::FieldReplyLimit));
}
