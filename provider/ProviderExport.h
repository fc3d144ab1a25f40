// Declares a quote provider's exported entry. Windows: stdcall, exported as
// "_NVXMain@12" through ProviderExport.def. Elsewhere: a plain C function
// named NVXMain, which the client finds under that undecorated name.
#ifndef NVX_PROVIDER_EXPORT_H
#define NVX_PROVIDER_EXPORT_H

#include <cstdint>

#if defined(_WIN32)
#define NVX_PROVIDER_ENTRY extern "C" std::int32_t __stdcall NVXMain
#else
#define NVX_PROVIDER_ENTRY extern "C" __attribute__((visibility("default"))) std::int32_t NVXMain
#endif

// What a provider may write, terminator included.
constexpr int ListReplyLimit = 256;
constexpr int FieldReplyLimit = 255;

#endif
