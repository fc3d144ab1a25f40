// Provider for the fuzzer: forwards every call to the handler that the
// fuzzer installs, so that replies can come from the fuzz input while the
// client still binds through the real loader.
#include "ProviderContract.h"

using Handler = std::int32_t(std::int32_t, const char*, char*);

namespace {
Handler* handler = nullptr;
}

extern "C" __attribute__((visibility("default"))) void NvxInstallHandler(Handler* installed)
{
    handler = installed;
}

NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output)
{
    if (!handler) {
        output[0] = '\0';
        return 1;
    }
    return handler(code, input, output);
}
