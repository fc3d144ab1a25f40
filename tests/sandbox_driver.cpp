// A program that uses the bridge the way a client does, for the sandbox's
// tests, and then ends as its second argument says:
//
//   sandbox_driver BRIDGE normal   one call, then returns from main
//   sandbox_driver BRIDGE wait     one call, then waits to be killed
//   sandbox_driver BRIDGE thread   one call from a thread that then ends,
//                                  then a second call from main
//
// NVX_PROVIDER_COMMAND names the provider process. It prints "called" once
// the first call has answered, and "answered" after the second.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "ProviderContract.h"

namespace {

TProviderEntry* entry = nullptr;

bool Call(const char* symbol)
{
    char reply[nvx::FieldReplyLimit + 1];
    std::int32_t result = entry(RequestQuoteValue, symbol, reply);
    if (result != 0) std::fprintf(stderr, "sandbox_driver: %s: %s\n", symbol, reply);
    return result == 0;
}

void Say(const char* word)
{
    std::printf("%s\n", word);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: sandbox_driver BRIDGE normal|wait|thread\n");
        return 2;
    }
    void* bridge = dlopen(argv[1], RTLD_NOW);
    if (bridge) entry = reinterpret_cast<TProviderEntry*>(dlsym(bridge, nvx::ProviderEntryName));
    if (!entry) {
        std::fprintf(stderr, "sandbox_driver: %s\n", dlerror());
        return 1;
    }
    const char* ending = argv[2];
    if (std::strcmp(ending, "thread") == 0) {
        bool called = false;
        std::thread first([&] { called = Call("IBM"); });
        first.join();
        if (!called) return 1;
        Say("called");
        if (!Call("CSCO")) return 1;
        Say("answered");
        return 0;
    }
    if (!Call("IBM")) return 1;
    Say("called");
    if (std::strcmp(ending, "wait") == 0)
        for (;;) pause();
    return 0;
}
