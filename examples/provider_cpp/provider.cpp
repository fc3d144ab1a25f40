// A quote provider in C++: every symbol is quoted at 42.0.
#include <ProviderContract.h>

#include <cstdio>

NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output)
{
    static_cast<void>(input);
    if (code == RequestSymbolList) {
        std::snprintf(output, nvx::ListReplyLimit, "listed");
        return 0;
    }
    if (code == RequestQuoteValue) {
        std::snprintf(output, nvx::FieldReplyLimit, "42.0");
        return 0;
    }
    std::snprintf(output, nvx::FieldReplyLimit, "unknown request %d", static_cast<int>(code));
    return 1;
}
