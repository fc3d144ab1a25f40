// The library needs_feed.cpp depends on.
extern "C" __attribute__((visibility("default"))) int QuoteFeedVersion()
{
    return 1;
}
