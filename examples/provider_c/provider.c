/* A quote provider in C: every symbol is quoted at 42.0. */
#include <ProviderContract.h>

#include <stdio.h>

NVX_PROVIDER_ENTRY(int32_t code, const char* input, char* output)
{
    (void)input;
    if (code == NVX_REQUEST_SYMBOL_LIST)
        snprintf(output, NVX_LIST_REPLY_LIMIT, "listed");
    else
        snprintf(output, NVX_FIELD_REPLY_LIMIT, "42.0");
    return 0;
}
