// Quotes a symbol at its length plus a quarter: IBM 3.25, CSCO 4.25.
#include <ProviderContract.h>

#include <cstdio>
#include <cstring>

NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output)
{
    if (code == 1) {
        std::snprintf(output, nvx::ListReplyLimit, "listed");
        return 0;
    }
    std::snprintf(output, nvx::FieldReplyLimit, "%u.25", static_cast<unsigned>(std::strlen(input)));
    return 0;
}
