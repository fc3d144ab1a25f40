// Reference quote provider: a deterministic simulated market.
//
// Request 1 takes a "+"-terminated symbol list and moves every listed symbol
// one step along its own price path. Request 2 writes the current price of a
// listed symbol with two decimals. A symbol's path depends only on its text
// and on how many refreshes have listed it, so runs repeat exactly. A symbol
// that drops out of the list starts its path over if it comes back.
#include <cstdio>
#include <cstring>

#include "ProviderContract.h"

namespace {

constexpr int MaxListed = 300;
constexpr std::size_t MaxSymbolLength = 31;

struct Quote {
    char symbol[MaxSymbolLength + 1];
    std::uint32_t steps;
    std::int64_t cents;
};

Quote listed[MaxListed];
int listedCount = 0;

std::uint32_t Hash(const char* text, std::size_t length, std::uint32_t seed)
{
    std::uint32_t hash = 2166136261u ^ seed;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= 16777619u;
    }
    hash ^= hash >> 15;
    hash *= 0x2c1b3c6du;
    hash ^= hash >> 12;
    return hash;
}

// $10.00 to $499.99.
std::int64_t StartingCents(const char* symbol)
{
    return 1000 + Hash(symbol, std::strlen(symbol), 0) % 49000;
}

// Up to 2% up or down per step, never below one cent.
std::int64_t NextCents(const char* symbol, std::uint32_t step, std::int64_t cents)
{
    std::int64_t basisPoints =
        static_cast<std::int64_t>(Hash(symbol, std::strlen(symbol), step + 1) % 401) - 200;
    std::int64_t next = cents + cents * basisPoints / 10000;
    return next < 1 ? 1 : next;
}

const Quote* Find(const Quote* quotes, int count, const char* symbol)
{
    for (int i = 0; i < count; ++i)
        if (std::strcmp(quotes[i].symbol, symbol) == 0) return &quotes[i];
    return nullptr;
}

std::int32_t TakeList(const char* list, char* output)
{
    static Quote next[MaxListed];
    int nextCount = 0;
    bool dropped = false;
    const char* piece = list;
    while (*piece) {
        std::size_t length = std::strcspn(piece, "+");
        if (length > 0) {
            if (length > MaxSymbolLength || nextCount == MaxListed) {
                dropped = true;
            } else {
                Quote quote{};
                std::memcpy(quote.symbol, piece, length);
                if (!Find(next, nextCount, quote.symbol)) {
                    const Quote* known = Find(listed, listedCount, quote.symbol);
                    if (known) {
                        quote = *known;
                    } else {
                        quote.cents = StartingCents(quote.symbol);
                    }
                    quote.cents = NextCents(quote.symbol, quote.steps, quote.cents);
                    ++quote.steps;
                    next[nextCount++] = quote;
                }
            }
        }
        piece += length;
        if (*piece == '+') ++piece;
    }
    std::memcpy(listed, next, sizeof(Quote) * nextCount);
    listedCount = nextCount;
    std::snprintf(output, nvx::ListReplyLimit,
                  dropped ? "some symbols were not listed" : "%d listed", nextCount);
    return dropped ? 1 : 0;
}

}  // namespace

NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output)
{
    if (code == 1) return TakeList(input, output);
    if (code != 2) {
        std::snprintf(output, nvx::FieldReplyLimit, "unsupported request");
        return 1;
    }
    const Quote* quote = Find(listed, listedCount, input);
    if (!quote) {
        std::snprintf(output, nvx::FieldReplyLimit, "unknown symbol");
        return 1;
    }
    std::snprintf(output, nvx::FieldReplyLimit, "%lld.%02lld",
                  static_cast<long long>(quote->cents / 100),
                  static_cast<long long>(quote->cents % 100));
    return 0;
}
