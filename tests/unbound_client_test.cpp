// The client where no provider can be found: this executable's directory
// holds no Nalvex2.dll.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Tnalvex.h"

namespace {

TEST(UnboundClient, SaysWhyAndAnswersEveryQueryWithTheEmptyText)
{
    TNalvex client("IBM,CSCO");
    EXPECT_FALSE(client.IsBound());
    const std::string message(client.StatusMessage());
    EXPECT_EQ(message.rfind("provider unavailable: Nalvex2.dll: load: ", 0), 0u) << message;

    std::strcpy(ReplyBuffer, "9.5");
    client.SelectSymbol(0);
    EXPECT_STREQ(client.GetField(RequestQuoteValue), "");
    std::strcpy(ReplyBuffer, "9.5");
    EXPECT_EQ(client.QuoteValue(), 0.0);
    client.Refresh();
    client.AddSymbols("INTC");
    EXPECT_EQ(client.SymbolCount(), 3);
    EXPECT_EQ(std::string(client.StatusMessage()), message);

    TNalvex copy;
    copy = client;
    EXPECT_FALSE(copy.IsBound());
    EXPECT_EQ(std::string(copy.StatusMessage()), message);
}

// With nothing beside the executable, a provider named by its path binds.
TEST(UnboundClient, BindsAProviderGivenByItsPath)
{
    TNalvex client("IBM", NVX_TEST_PROVIDER);
    EXPECT_TRUE(client.IsBound());
    EXPECT_EQ(client.StatusMessage(), "");
    client.SelectSymbol(0);
    EXPECT_GT(client.QuoteValue(), 0.0);
    EXPECT_FALSE(client.LastCallFailed());
}

}  // namespace
