// A quote provider in C++: every symbol is quoted at 42.0.
#include <ProviderContract.h>

#include <cstdio>

NVX_PROVIDER_ENTRY(std::int32_t code, const char*, char* output)
{
    if (code == RequestSymbolList)
        std::snprintf(output, nvx::ListReplyLimit, "listed");
    else
        std::snprintf(output, nvx::FieldReplyLimit, "42.0");
    return 0;
}
