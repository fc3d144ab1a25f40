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
// writes to it; `input` is valid only during the call, so a provider that
// needs the text later (the symbol list, say) copies it; it writes a
// NUL-terminated text into `output`, at most ListReplyLimit bytes (terminator included) for RequestSymbolList and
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

#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
// there was none. Inline, so that every reader's quote costs little more
// than the conversion itself.
inline double ParseQuoteNumber(const char* text, std::size_t length, std::size_t* used = nullptr)
{
    const char* first = text;
    const char* last = text + length;
#if FLT_EVAL_METHOD == 0
    // A price ("123.45"): at most 15 digits, a point with digits after it or
    // none, no exponent. The digits as an integer and the power of ten are
    // both exact doubles, so their quotient, rounded once, is the correctly
    // rounded value. Where arithmetic runs wider than double (x87), it
    // would round twice, so there from_chars reads every number.
    static constexpr double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (first < last && isDigit(*first)) {
        std::uint64_t digits = 0;
        int count = 0;  // every digit
        int decimals = 0;
        const char* at = first;
        for (; at < last && isDigit(*at); ++at, ++count) digits = digits * 10 + (*at - '0');
        if (at + 1 < last && *at == '.' && isDigit(at[1]))
            for (++at; at < last && isDigit(*at); ++at, ++count, ++decimals)
                digits = digits * 10 + (*at - '0');
        if (count <= 15 && (at == last || (*at != '.' && *at != 'e' && *at != 'E'))) {
            if (used) *used = static_cast<std::size_t>(at - text);
            return static_cast<double>(digits) / powers[decimals];
        }
    }
#endif
    if (used) *used = 0;
    // White space as in the C locale, without a library call per character.
    while (first < last && (*first == ' ' || (*first >= '\t' && *first <= '\r'))) ++first;
    bool negative = false;
    if (first < last && (*first == '+' || *first == '-')) {
        negative = *first == '-';
        ++first;
        // A second sign ("+-1") is not a number; from_chars would take the '-'.
        if (first < last && (*first == '+' || *first == '-')) return 0.0;
    }

    double value = 0.0;
    std::from_chars_result parsed = std::from_chars(first, last, value);
    if (parsed.ec == std::errc::result_out_of_range) {
        // Only a large exponent gets here: a reply is too short to hold
        // enough digits. Its sign says overflow or underflow.
        const char* exponent =
            static_cast<const char*>(std::memchr(first, 'e', parsed.ptr - first));
        if (!exponent)
            exponent = static_cast<const char*>(std::memchr(first, 'E', parsed.ptr - first));
        value = exponent && exponent[1] == '-' ? 0.0 : HUGE_VAL;
    } else if (parsed.ec != std::errc()) {
        return 0.0;
    }
    if (used) *used = static_cast<std::size_t>(parsed.ptr - text);
    return negative ? -value : value;
}

}  // namespace nvx

#endif  // __cplusplus

#endif
