// A well-formed library that exports something other than the quote entry.
#if defined(_WIN32)
#define NVX_EXPORTED extern "C" __declspec(dllexport)
#else
#define NVX_EXPORTED extern "C" __attribute__((visibility("default")))
#endif

NVX_EXPORTED int NotTheQuoteEntry()
{
    return 0;
}
