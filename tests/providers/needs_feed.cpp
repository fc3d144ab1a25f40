// A provider that needs a library of its own, libquotefeed.so, which the
// tests leave out, so that loading it fails on the dependency and not on
// the provider.
#include <cstdio>

#include "ProviderContract.h"

extern "C" int QuoteFeedVersion();

NVX_PROVIDER_ENTRY(std::int32_t, const char*, char* output)
{
    std::snprintf(output, nvx::FieldReplyLimit, "%d", QuoteFeedVersion());
    return 0;
}
