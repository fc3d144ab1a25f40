// Calls the provider beside it as the client binds it, once per argument
// pair CODE INPUT, and prints each call's result and reply on a line of
// its own. Each reply buffer is exactly the contract's size plus a run of
// guard bytes: a provider that writes past the limit, or leaves no NUL
// within it, makes the probe exit 3.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ProviderLibrary.h"

int main(int argc, char** argv)
{
    char error[512];
    void* library = nvx::LoadProviderLibrary(nvx::ProviderFile, error, sizeof error);
    TProviderEntry* provider =
        library ? nvx::FindProviderEntry(library, error, sizeof error) : nullptr;
    if (!provider || argc % 2 != 1) {
        std::fprintf(stderr, "%s\n", provider ? "usage: provider_probe [CODE INPUT]..." : error);
        return 2;
    }

    const std::size_t guard = 64;
    const unsigned char untouched = 0xA5;
    for (int i = 1; i < argc; i += 2) {
        std::int32_t code = std::atoi(argv[i]);
        std::size_t limit = nvx::ReplyLimit(code);
        char output[nvx::ListReplyLimit + guard];
        std::memset(output, untouched, sizeof output);
        std::int32_t result = provider(code, argv[i + 1], output);
        for (std::size_t at = limit; at < limit + guard; ++at)
            if (static_cast<unsigned char>(output[at]) != untouched) {
                std::printf("overrun: byte %zu of a %zu-byte reply was written\n", at, limit);
                return 3;
            }
        if (!std::memchr(output, '\0', limit)) {
            std::printf("no NUL within the %zu-byte reply\n", limit);
            return 3;
        }
        std::printf("%d %s\n", static_cast<int>(result), output);
    }
    return 0;
}
