// TNalvex: client for an external stock-quote provider library.
//
// The provider is a shared library named "Nalvex2.dll" with one exported
// entry, "_NVXMain@12". The client hands it the whole symbol table on a
// refresh and asks it for one field of the current symbol at a time.
//
// The object uses fixed buffers only: no heap, no exceptions, and the
// provider library stays loaded until the process ends, so a copied entry
// stays valid after the object it came from is gone.
#ifndef NVX_TNALVEX_H
#define NVX_TNALVEX_H

#include <cstdint>
#include <string_view>

// 32-bit Windows providers use the Windows API convention (the callee pops
// its 12 bytes of arguments, hence "@12" in the exported name).
#if defined(_WIN32) && !defined(_WIN64)
#define NVX_PROVIDER_CALL __stdcall
#else
#define NVX_PROVIDER_CALL
#endif

// The provider reads `input` and writes a NUL-terminated text into `output`:
// at most 256 bytes for RequestSymbolList and 255 for a field query,
// terminator included. Only zero and non-zero results are told apart.
typedef std::int32_t NVX_PROVIDER_CALL TProviderEntry(std::int32_t code, const char* input,
                                                      char* output);

constexpr int MaxSymbols = 300;
constexpr int SymbolChars = 10;
constexpr int MessageChars = 127;
constexpr int ReplyBufferSize = 255;
constexpr int RefreshReplySize = 256;

constexpr std::int32_t RequestSymbolList = 1;
constexpr std::int32_t RequestQuoteValue = 2;

// Shared by every TNalvex: the text GetField returns is overwritten by the
// next field query of any object.
extern char ReplyBuffer[ReplyBufferSize];

class TNalvex {
public:
    TNalvex();
    explicit TNalvex(const char* list);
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

private:
    // Lets the fuzzer check the fields' raw bytes: an overrun from one
    // symbol slot into the next stays inside the object, where no
    // sanitizer sees it.
    friend struct TNalvexProbe;

    void Bind();
    void KeepMessage(const char* text);

    TProviderEntry* FEntry;
    char FSymbols[MaxSymbols][SymbolChars + 1];
    char FCurrent[SymbolChars + 1];
    char FRefreshed;
    // Fixed width: no terminator when the text fills all of it.
    char FMessage[MessageChars];
};

// Text-to-double for provider replies: leading white space skipped, an
// optional sign, "." as the decimal point whatever the locale; 0.0 when the
// text does not start with a number.
double ParseQuoteNumber(const char* text, std::size_t length);

#endif
