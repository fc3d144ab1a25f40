// TNalvex: client for an external stock-quote provider library.
//
// The provider is a shared library named "Nalvex2.dll" with one exported
// entry (ProviderContract.h has its names, its calling convention and its
// limits). The client hands it the whole symbol table on a refresh and asks
// it for one field of the current symbol at a time.
//
// The object uses fixed buffers only: no heap, no exceptions, and the
// provider library stays loaded until the process ends, so a copied entry
// stays valid after the object it came from is gone.
#ifndef NVX_TNALVEX_H
#define NVX_TNALVEX_H

#include <string_view>

#include "ProviderContract.h"

namespace nvx {
constexpr int MessageChars = 127;
// Every slot's symbol plus its "+", and the terminator: a full table always
// fits, so the provider is never sent a truncated list.
constexpr std::size_t RequestTextSize = ListTextLimit + 1;
}

// Shared by every TNalvex, with no lock: the text GetField returns is
// overwritten by the next field query of any object, so two threads may not
// use two clients at once, let alone one.
extern char ReplyBuffer[nvx::FieldReplyLimit];

class TNalvex {
public:
    TNalvex();
    explicit TNalvex(const char* list);
    // Binds exactly `providerFile`, with no search (a name without a
    // directory is the file in the current directory), then adds `list`.
    TNalvex(const char* list, const char* providerFile);
    virtual ~TNalvex();
    TNalvex(const TNalvex&) = default;
    TNalvex& operator=(const TNalvex&) = default;

    void ClearSymbols();
    void AddSymbols(const char* list);
    int SymbolCount() const;
    void SelectSymbol(int index);
    void SetCurrent(const char* symbol);
    const char* CurrentSymbol() const { return FCurrent; }

    void Refresh();
    const char* GetField(int code);
    double GetFieldAsFloat(int code);
    double QuoteValue() { return GetFieldAsFloat(RequestQuoteValue); }

    bool IsBound() const { return FEntry != nullptr; }
    // The reply text of the last call that returned non-zero, or why the
    // provider could not be bound.
    std::string_view StatusMessage() const;
    // True when the last Refresh or field query returned non-zero or could
    // not be made (no provider, or the list code asked as a field).
    bool LastCallFailed() const { return FLastFailed != 0; }

private:
    void Bind(const char* providerFile);
    const char* Ask(int code);
    void KeepMessage(const char* text);

    TProviderEntry* FEntry;
    char FSymbols[MaxSymbols][SymbolChars + 1];
    char FCurrent[SymbolChars + 1];
    char FRefreshed;
    // Fixed width: no terminator when the text fills all of it.
    char FMessage[nvx::MessageChars];
    char FLastFailed;
    // The request text of the next Refresh, kept up to date by AddSymbols
    // and ClearSymbols, so that a refresh is the call alone.
    std::uint16_t FRequestLength;
    char FRequest[nvx::RequestTextSize];
};

#endif
