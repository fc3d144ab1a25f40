// The reference provider called directly, as the client calls it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "ProviderContract.h"

namespace {

using Entry = std::int32_t(std::int32_t, const char*, char*);

// Opens the library once, on first use, and never closes it, so the pointer stays valid for the
// whole run. Null means that either dlopen or dlsym failed; SetUp checks for it before a test goes
// on, because Call calls through the pointer unchecked.
Entry* ReferenceEntry()
{
    static Entry* entry = [] {
        void* library = dlopen(NVX_REFERENCE_PROVIDER, RTLD_NOW);
        return library ? reinterpret_cast<Entry*>(dlsym(library, "NVXMain")) : nullptr;
    }();
    return entry;
}

struct Reply {
    std::int32_t result;
    std::string text;
};

// Guards the bytes past the contract's limit to catch a longer write.
Reply Call(std::int32_t code, const std::string& input)
{
    char output[512];
    // The fill is not zero, so a NUL found later was written by the provider and is not left over
    // from the buffer.
    std::memset(output, 0x5a, sizeof output);
    int limit = static_cast<int>(nvx::ReplyLimit(code));
    std::int32_t result = ReferenceEntry()(code, input.c_str(), output);
    for (std::size_t i = limit; i < sizeof output; ++i)
        if (output[i] != 0x5a) ADD_FAILURE() << "wrote past " << limit << " bytes, code " << code;
    // The search stops at the limit. Only a reply that ends within it is turned into a string;
    // otherwise the failure is noted and the text comes back empty.
    const void* end = std::memchr(output, '\0', limit);
    EXPECT_NE(end, nullptr) << "reply not terminated within " << limit << " bytes";
    return Reply{result, end ? std::string(output) : std::string()};
}

// Queries each symbol in turn without refreshing, so callers must list the symbols with code 1
// first. The prices stay text, which lets callers compare them digit for digit.
std::vector<std::string> Prices(const std::vector<std::string>& symbols)
{
    std::vector<std::string> prices;
    for (const std::string& symbol : symbols) {
        Reply reply = Call(2, symbol);
        EXPECT_EQ(reply.result, 0) << symbol << ": " << reply.text;
        prices.push_back(reply.text);
    }
    return prices;
}

class ReferenceProvider : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(ReferenceEntry(), nullptr) << dlerror();
        Call(1, "");  // forget every symbol
    }
};

TEST_F(ReferenceProvider, QuotesListedSymbolsWithTwoDecimals)
{
    EXPECT_EQ(Call(1, "IBM+CSCO+").result, 0);
    // The pattern accepts "12.50" but not "0.50", "012.50" or "12.5".
    for (const std::string& price : Prices({"IBM", "CSCO"}))
        EXPECT_TRUE(std::regex_match(price, std::regex("[1-9][0-9]*\\.[0-9][0-9]"))) << price;
}

TEST_F(ReferenceProvider, RepeatsEachSymbolsPathWhateverElseIsListed)
{
    std::vector<std::vector<std::string>> alone, together;
    for (int step = 0; step < 20; ++step) {
        Call(1, "IBM+");
        alone.push_back(Prices({"IBM"}));
    }
    // The empty list makes the provider forget IBM, so its second run of twenty prices has to
    // start where the first one did.
    Call(1, "");
    for (int step = 0; step < 20; ++step) {
        // IBM shares the list with symbols that come and go, and on odd steps it is listed twice.
        // Neither may advance its price an extra step.
        Call(1, step % 2 ? "INTC+IBM+IBM+BORL+" : "IBM+CSCO+");
        together.push_back(Prices({"IBM"}));
    }
    EXPECT_EQ(alone, together);

    std::vector<std::string> steps;
    for (const auto& prices : alone) steps.push_back(prices[0]);
    std::sort(steps.begin(), steps.end());
    EXPECT_GT(std::unique(steps.begin(), steps.end()) - steps.begin(), 5) << "prices do not move";
}

TEST_F(ReferenceProvider, KeepsPricesPositiveOverALongRun)
{
    for (int step = 0; step < 5000; ++step) {
        Call(1, "IBM+X+LONGSYMBOL+");
        for (const std::string& price : Prices({"IBM", "X", "LONGSYMBOL"}))
            ASSERT_GT(std::stod(price), 0.0) << "step " << step;
    }
}

TEST_F(ReferenceProvider, RefusesWhatItCannotAnswer)
{
    static const struct {
        const char* name;
        const char* list;
        std::int32_t code;
        const char* symbol;
    } cases[] = {
        {"empty list", "", 2, "IBM"},
        {"symbol not listed", "IBM+", 2, "CSCO"},
        {"symbol dropped from the list", "CSCO+", 2, "IBM"},
        {"unsupported request code", "IBM+", 7, "IBM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The third case builds on the second, which left IBM listed: listing only CSCO now has to
        // drop it.
        Call(1, c.list);
        Reply reply = Call(c.code, c.symbol);
        EXPECT_NE(reply.result, 0);
        EXPECT_FALSE(reply.text.empty());
        // A client that reads the reply as a number must get 0. The digit check below also refuses
        // a text such as "0 unknown", which strtod reads as 0 too.
        EXPECT_EQ(std::strtod(reply.text.c_str(), nullptr), 0.0) << reply.text;
        EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(reply.text[0]))) << reply.text;
    }
}

TEST_F(ReferenceProvider, KeepsThreeHundredSymbolsAndStaysWithinItsBuffers)
{
    std::string list;
    // For i = 7, 1000000007 loses its leading 1 and becomes "S000000007", so every symbol has ten
    // characters.
    for (int i = 0; i < 301; ++i) list += "S" + std::to_string(1000000000 + i).substr(1) + "+";
    Reply refused = Call(1, list);
    EXPECT_NE(refused.result, 0) << "the 301st symbol was silently dropped";
    EXPECT_EQ(Call(2, "S000000299").result, 0);
    EXPECT_NE(Call(2, "S000000300").result, 0);

    std::string longSymbol(1000, 'L');
    Call(1, longSymbol + "+");
    EXPECT_NE(Call(2, longSymbol).result, 0);
}

}  // namespace
