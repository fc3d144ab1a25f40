// Test provider with a day's prices for every symbol: codes 2 to 8 as the
// history provider numbers them, each code's own fixed number, and calls
// that fail, take their time or never return, chosen by the symbol:
//
//   code 2 close 2.25, 3 open 3.25, 4 high 4.25, 5 low 5.25, 6 volume 1500,
//   7 date 20240102, 8 adjusted close 8.25; any other code fails with
//   "unknown field CODE"
//   NOOPEN...  code 3 fails with "no open on 20240102"
//   SLOW...    every quote and field takes 3 s
//   HANG...    every quote and field never returns
#include <cstdio>
#include <cstring>

#include "ProviderContract.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

void Pause(unsigned milliseconds)
{
#if defined(_WIN32)
    Sleep(milliseconds);
#else
    usleep(milliseconds * 1000);
#endif
}

bool Starts(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output)
{
    int limit = static_cast<int>(nvx::ReplyLimit(code));
    if (code == RequestSymbolList) {
        std::snprintf(output, limit, "listed");
        return 0;
    }
    if (Starts(input, "HANG"))
        for (;;) Pause(1000);
    if (Starts(input, "SLOW")) Pause(3000);
    if (code == 3 && Starts(input, "NOOPEN")) {
        std::snprintf(output, limit, "no open on 20240102");
        return 1;
    }
    switch (code) {
        case 6:
            std::snprintf(output, limit, "1500");
            return 0;
        case 7:
            std::snprintf(output, limit, "20240102");
            return 0;
        case 2:
        case 3:
        case 4:
        case 5:
        case 8:
            std::snprintf(output, limit, "%d.25", static_cast<int>(code));
            return 0;
    }
    std::snprintf(output, limit, "unknown field %d", static_cast<int>(code));
    return 1;
}
