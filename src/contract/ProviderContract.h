// The contract between a quote client and a quote provider library, stated
// once for the client, the providers and every tool that stands between
// them.
//
// A provider is a shared library named "Nalvex2.dll" on every platform. It
// exports one entry:
//
//   std::int32_t NVXMain(std::int32_t code, const char* input, char* output)
//
// On 32-bit Windows the entry is stdcall (it removes its own 12 bytes of
// arguments) and is exported as "_NVXMain@12"; everywhere else, 64-bit
// Windows included, it is a plain C function exported as "NVXMain".
//
// Every call: the provider reads `input` up to its terminator and never
// writes to it; it writes a NUL-terminated text into `output`, at most
// ListReplyLimit bytes (terminator included) for RequestSymbolList and
// FieldReplyLimit bytes for any other code; it returns an integer, of which
// a client tells only zero from non-zero.
//   RequestSymbolList  `input` is the whole symbol table, each symbol
//                      followed by "+": at most ListTextLimit characters.
//   RequestQuoteValue  `input` is one symbol of at most SymbolChars
//                      characters; the reply starts with its value as a
//                      decimal number ("12.50", " 7e2 dollars").
//
// A provider declares its entry with NVX_PROVIDER_ENTRY; on 32-bit Windows
// it links ProviderExport.def too, which gives the entry its decorated name.
// C names the constants NVX_LIST_REPLY_LIMIT and so on; C++ has them as
// nvx::ListReplyLimit and so on as well.
#ifndef NVX_PROVIDER_CONTRACT_H
#define NVX_PROVIDER_CONTRACT_H

// A provider may be written in C: everything up to the C++ section below is
// C99 as well as C++.
#include <stddef.h>
#include <stdint.h>

#define NVX_MAX_SYMBOLS 300
#define NVX_SYMBOL_CHARS 10
#define NVX_REQUEST_SYMBOL_LIST 1
#define NVX_REQUEST_QUOTE_VALUE 2
// What a provider may write, terminator included.
#define NVX_LIST_REPLY_LIMIT 256
#define NVX_FIELD_REPLY_LIMIT 255
// The longest list text, terminator excluded: a symbol may hold "+" itself,
// so the text may split into far more than NVX_MAX_SYMBOLS pieces, empty
// ones included.
#define NVX_LIST_TEXT_LIMIT (NVX_MAX_SYMBOLS * (NVX_SYMBOL_CHARS + 1))
#define NVX_PROVIDER_FILE "Nalvex2.dll"

#if defined(_WIN32) && !defined(_WIN64)
#define NVX_PROVIDER_CALL __stdcall
#define NVX_PROVIDER_ENTRY_NAME "_NVXMain@12"
#else
#define NVX_PROVIDER_CALL
#define NVX_PROVIDER_ENTRY_NAME "NVXMain"
#endif

#ifdef __cplusplus
#define NVX_EXTERN_C extern "C"
#else
#define NVX_EXTERN_C
#endif

typedef int32_t NVX_PROVIDER_CALL TProviderEntry(int32_t code, const char* input, char* output);

// 32-bit Windows exports the entry through ProviderExport.def alone, under
// its decorated name.
#if defined(_WIN32) && !defined(_WIN64)
#define NVX_PROVIDER_ENTRY NVX_EXTERN_C int32_t NVX_PROVIDER_CALL NVXMain
#elif defined(_WIN32)
#define NVX_PROVIDER_ENTRY NVX_EXTERN_C __declspec(dllexport) int32_t NVXMain
#else
#define NVX_PROVIDER_ENTRY NVX_EXTERN_C __attribute__((visibility("default"))) int32_t NVXMain
#endif

#ifdef __cplusplus

#include <cstddef>
#include <cstdint>

constexpr int MaxSymbols = NVX_MAX_SYMBOLS;
constexpr int SymbolChars = NVX_SYMBOL_CHARS;

constexpr std::int32_t RequestSymbolList = NVX_REQUEST_SYMBOL_LIST;
constexpr std::int32_t RequestQuoteValue = NVX_REQUEST_QUOTE_VALUE;

namespace nvx {

constexpr char ProviderFile[] = NVX_PROVIDER_FILE;
constexpr char ProviderEntryName[] = NVX_PROVIDER_ENTRY_NAME;

constexpr int ListReplyLimit = NVX_LIST_REPLY_LIMIT;
constexpr int FieldReplyLimit = NVX_FIELD_REPLY_LIMIT;

constexpr std::size_t ReplyLimit(std::int32_t code)
{
    return code == RequestSymbolList ? ListReplyLimit : FieldReplyLimit;
}

constexpr std::size_t ListTextLimit = NVX_LIST_TEXT_LIMIT;

// How a reply's text becomes a number, for every reader of replies, as
// strtod reads decimal text: white space skipped, an optional sign, the
// longest decimal number ("." as the point whatever the locale, an optional
// exponent; "inf" and "nan" too); 0.0 when the text does not start with a
// number. Reads at most `length` characters; a NUL ends the number. When
// `used` is given it receives how many characters made the number, 0 when
// there was none.
double ParseQuoteNumber(const char* text, std::size_t length, std::size_t* used = nullptr);

}  // namespace nvx

#endif  // __cplusplus

#endif
