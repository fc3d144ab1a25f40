// Benchmark provider: answers every call at once, so that what is measured
// is the client's own cost. Code 99 ends the process it is in, as a crash
// would, for the bridge's restart.
#include <cstdlib>
#include <cstring>

#include "ProviderContract.h"

NVX_PROVIDER_ENTRY(std::int32_t code, const char*, char* output)
{
    if (code == 99) std::_Exit(3);
    if (code == 2) {
        std::memcpy(output, "123.45", sizeof "123.45");
    } else {
        output[0] = '\0';
    }
    return 0;
}
