// A small correct provider with one fault built in, chosen at build time by
// NVX_FAULT. Listed symbols quote as "12.50"; others get "unknown symbol"
// and result 1. Each fault breaks one kind of call only, so the checker's
// report shows it failing the cases that make that call and no others.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "ProviderContract.h"

namespace {

enum Fault {
    None = 0,
    Overrun = 1,             // a listed symbol's reply is 255 characters and its NUL
    Unterminated = 2,        // the reply to a long list has no NUL within 256 bytes
    WritesInput = 3,         // a query for the empty symbol writes into its input
    ReadsPastInput = 4,      // a query for a 10-character symbol reads 16 bytes
    CrashesOnEmptyList = 5,  // the empty list dereferences a null pointer
    HangsOnUnknownCode = 6,  // a code other than 1 and 2 never returns
    NotANumber = 7,          // a listed symbol's reply is "n/a"
    CrashesOnUnlisted = 8,   // an unlisted symbol dereferences a null pointer
    Cdecl = 9,               // the entry is cdecl (32-bit Windows)
    CrashesLater = 10,       // call NVX_CRASH_AT (default 20) crashes
    HangsLater = 60,         // call NVX_HANG_AT (default 20) never returns, and says so on stderr
    PrintsOnStdout = 61,     // prints a line on standard output when loaded and at every call
};

#ifndef NVX_FAULT
#define NVX_FAULT 0
#endif
constexpr Fault fault = static_cast<Fault>(NVX_FAULT);

char listed[4096];
int calls = 0;

#if NVX_FAULT == 61
[[maybe_unused]] const int printedAtLoad =
    (std::printf("broken: noise on standard output at load\n"), std::fflush(stdout), 0);
#endif

bool IsListed(const char* symbol)
{
    std::size_t length = std::strlen(symbol);
    for (const char* at = listed; *at;) {
        std::size_t piece = std::strcspn(at, "+");
        if (piece == length && length > 0 && std::memcmp(at, symbol, length) == 0) return true;
        at += piece;
        if (*at == '+') ++at;
    }
    return false;
}

[[noreturn]] void Hang()
{
    for (;;) {
#if defined(_WIN32)
        Sleep(1000);
#else
        sleep(1);
#endif
    }
}

void Crash()
{
    volatile char* nowhere = nullptr;
    *nowhere = 1;
}

std::int32_t Answer(std::int32_t code, const char* input, char* output)
{
    ++calls;
    if (fault == CrashesLater) {
        const char* crashAt = std::getenv("NVX_CRASH_AT");
        if (calls == (crashAt ? std::atoi(crashAt) : 20)) Crash();
    }
    if (fault == HangsLater) {
        const char* hangAt = std::getenv("NVX_HANG_AT");
        if (calls == (hangAt ? std::atoi(hangAt) : 20)) {
            std::fprintf(stderr, "broken: hanging in call %d\n", calls);
            std::fflush(stderr);
            Hang();
        }
    }
    if (fault == PrintsOnStdout) {
        std::printf("broken: noise on standard output in call %d\n", calls);
        std::fflush(stdout);
    }
    if (code == 1) {
        if (fault == CrashesOnEmptyList && *input == '\0') Crash();
        std::snprintf(listed, sizeof listed, "%s", input);
        if (fault == Unterminated && std::strlen(input) > 1000) {
            std::memset(output, '#', nvx::ListReplyLimit);
            return 0;
        }
        std::snprintf(output, nvx::ListReplyLimit, "listed");
        return 0;
    }
    if (code != 2) {
        if (fault == HangsOnUnknownCode) Hang();
        std::snprintf(output, nvx::FieldReplyLimit, "unsupported request");
        return 1;
    }
    if (fault == WritesInput && *input == '\0') *const_cast<volatile char*>(input) = 'X';
    if (fault == ReadsPastInput && std::strlen(input) == 10) {
        char symbol[16];
        std::memcpy(symbol, input, sizeof symbol);
        volatile char last = symbol[15];
        (void)last;
    }
    if (!IsListed(input)) {
        if (fault == CrashesOnUnlisted) Crash();
        std::snprintf(output, nvx::FieldReplyLimit, "unknown symbol");
        return 1;
    }
    if (fault == Overrun) {
        std::memset(output, '9', nvx::FieldReplyLimit);
        output[nvx::FieldReplyLimit] = '\0';
        return 0;
    }
    std::snprintf(output, nvx::FieldReplyLimit, fault == NotANumber ? "n/a" : "12.50");
    return 0;
}

}  // namespace

#if NVX_FAULT == 9 && defined(_WIN32)
// Exported under the stdcall name through ProviderExport.def, as a careless
// port might do.
extern "C" std::int32_t __cdecl NVXMain(std::int32_t code, const char* input, char* output)
#else
NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output)
#endif
{
    return Answer(code, input, output);
}
