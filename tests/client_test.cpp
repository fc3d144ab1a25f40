// The client in-process, bound to the recording provider that sits beside
// this executable as Nalvex2.dll. The provider logs each call to the file in
// NVX_TEST_LOG and replies as the NVX_TEST_* variables say.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Tnalvex.h"

namespace {

// Each test runs with the provider's variables cleared and a log file of its own, so what one test
// sets or records does not show up in the next.
class ClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Environment variables belong to the process, so a reply or result set by one test would
        // still steer the provider in the next.
        for (const char* name : {"NVX_TEST_REPLY", "NVX_TEST_LIST_REPLY", "NVX_TEST_RESULT",
                                 "NVX_TEST_LONGEST", "NVX_TEST_ECHO"})
            unsetenv(name);
        // The name is relative, and client and provider share this process, so both sides open the
        // same file in the working directory.
        log = std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log";
        // Entries of an earlier run would otherwise stand before the calls this test expects.
        std::remove(log.c_str());
        setenv("NVX_TEST_LOG", log.c_str(), 1);
        // The buffer is global and the provider logs its text on entry, so a reply left by an
        // earlier test would appear in the first query's entry.
        ReplyBuffer[0] = '\0';
    }
    void TearDown() override { unsetenv("NVX_TEST_LOG"); }

    // code TAB input [TAB buffer text on entry], one entry per call.
    std::vector<std::string> Calls() const
    {
        // A log that was never created gives an empty list, which is how a test can show that the
        // provider was not called.
        std::vector<std::string> calls;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        return calls;
    }

    std::string log;
};

// Reads the table through the public interface, by selecting each slot in turn. The last symbol is
// therefore the current one afterwards; an empty table leaves the current symbol as it was.
std::vector<std::string> Table(TNalvex& client)
{
    std::vector<std::string> symbols;
    for (int i = 0; i < client.SymbolCount(); ++i) {
        client.SelectSymbol(i);
        symbols.push_back(client.CurrentSymbol());
    }
    return symbols;
}

// "SYM" and seven zero-padded digits make exactly ten characters, the most a slot keeps: 42 gives
// SYM0000042.
std::string TenChars(int n)
{
    char symbol[16];
    std::snprintf(symbol, sizeof symbol, "SYM%07d", n);
    return symbol;
}

// The first `count` of SYM0000000, SYM0000001, ..., each followed by
// `separator`.
std::string TenCharList(int count, char separator)
{
    std::string list;
    // The separator also follows the last symbol. With '+' that is the exact form of a refresh
    // request; with ',' it leaves an empty last piece, which the client drops.
    for (int i = 0; i < count; ++i) list += TenChars(i) + separator;
    return list;
}

TEST_F(ClientTest, BindsToTheProviderBesideTheExecutable)
{
    TNalvex client;
    EXPECT_TRUE(client.IsBound());
    EXPECT_EQ(client.StatusMessage(), "");
    EXPECT_EQ(client.SymbolCount(), 0);
    EXPECT_STREQ(client.CurrentSymbol(), "");
}

TEST_F(ClientTest, SplitsListsAtCommasOnly)
{
    // Empty pieces take no slot, blanks and '+' are part of a symbol, and duplicates stay. A piece
    // longer than ten characters loses its tail: KLMN is dropped and does not spill into the next
    // slot, so XY follows directly.
    static const struct {
        const char* list;
        std::vector<std::string> symbols;
    } cases[] = {
        {"IBM,CSCO,INTC", {"IBM", "CSCO", "INTC"}},
        {"", {}},
        {",,,", {}},
        {",IBM,,CSCO,", {"IBM", "CSCO"}},
        {"IBM, CSCO", {"IBM", " CSCO"}},
        {"A+B", {"A+B"}},
        {"IBM,IBM", {"IBM", "IBM"}},
        {"ABCDEFGHIJKLMN,XY", {"ABCDEFGHIJ", "XY"}},
        {"ABCDEFGHIJ", {"ABCDEFGHIJ"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        TNalvex client(c.list);
        EXPECT_EQ(Table(client), c.symbols);
    }
}

TEST_F(ClientTest, TakesANullTextAsTheEmptyText)
{
    TNalvex client(nullptr);
    EXPECT_EQ(client.SymbolCount(), 0);
    // With one symbol stored first, the null list that follows is shown to neither add a slot nor
    // empty the table.
    client.AddSymbols("IBM");
    client.AddSymbols(nullptr);
    EXPECT_EQ(Table(client), std::vector<std::string>{"IBM"});
    // Table() has just left IBM as the current symbol, so the empty text below comes from the null
    // and not from the initial state.
    client.SetCurrent(nullptr);
    EXPECT_STREQ(client.CurrentSymbol(), "");
}

TEST_F(ClientTest, AppendsAfterTheLastUsedSlot)
{
    TNalvex client("IBM,CSCO,INTC");
    client.AddSymbols("BRCM");
    EXPECT_EQ(client.SymbolCount(), 4);
    // Slots count from 0, so the fourth symbol, added by a separate call, is at index 3.
    client.SelectSymbol(3);
    EXPECT_STREQ(client.CurrentSymbol(), "BRCM");
    client.ClearSymbols();
    EXPECT_EQ(client.SymbolCount(), 0);
}

TEST_F(ClientTest, StoresEveryPieceOfALongListWhileSlotsRemain)
{
    std::string list = TenCharList(400, ',');
    // 400 symbols of ten characters and a comma each come to 4400 characters, which makes sure the
    // list is a long one.
    ASSERT_GT(list.size(), 4000u);
    const std::string original = list;

    TNalvex client;
    client.AddSymbols(list.c_str());
    // Splitting must leave the caller's text as it was, with its commas in place.
    EXPECT_EQ(list, original);
    std::vector<std::string> table = Table(client);
    // The table holds 300 symbols. The first 300 pieces are kept in order and the other 100 are
    // dropped.
    ASSERT_EQ(table.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(table[i], TenChars(i));

    // Adding to a full table changes nothing and does not overwrite the last slot.
    client.AddSymbols("MORE");
    EXPECT_EQ(client.SymbolCount(), 300);
}

TEST_F(ClientTest, RefreshesOnceBeforeTheFirstQueryAfterSymbolsAreAdded)
{
    setenv("NVX_TEST_REPLY", "1.5", 1);
    TNalvex client("IBM,CSCO");
    client.SelectSymbol(0);
    client.QuoteValue();
    client.SelectSymbol(1);
    client.QuoteValue();
    client.SetCurrent("IBM");
    client.QuoteValue();
    // The constructor's symbols cause one refresh, code 1, ahead of the first quote. The first
    // quote finds the buffer empty and the later ones find 1.5 from the reply before. Choosing
    // another current symbol causes no refresh.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"1\tIBM+CSCO+", "2\tIBM\t", "2\tCSCO\t1.5",
                                                 "2\tIBM\t1.5"}));

    // Adding even nothing asks for a new refresh.
    client.AddSymbols(",,");
    // This query sends the pending refresh first. The explicit Refresh() after it adds one of its
    // own but leaves nothing pending, so the last query goes out alone.
    client.QuoteValue();
    client.Refresh();
    client.QuoteValue();
    std::vector<std::string> calls = Calls();
    // The first four entries were checked above.
    EXPECT_EQ(
        std::vector<std::string>(calls.begin() + 4, calls.end()),
        (std::vector<std::string>{"1\tIBM+CSCO+", "2\tIBM\t1.5", "1\tIBM+CSCO+", "2\tIBM\t1.5"}));
}

TEST_F(ClientTest, SendsTheWholeTableOnARefresh)
{
    static const struct {
        const char* name;
        std::vector<std::string> symbols;
        std::string request;
    } cases[] = {
        {"empty table", {}, ""},
        {"five symbols", {"IBM,CSCO,INTC", "BRCM", "BORL"}, "IBM+CSCO+INTC+BRCM+BORL+"},
        {"duplicates", {"IBM,IBM"}, "IBM+IBM+"},
        {"plus inside a symbol", {"A+B"}, "A+B+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one log, so each must start without the entry of the case before.
        std::remove(log.c_str());
        TNalvex client;
        // Symbols from several lists end up in one request, in the order they were added.
        for (const std::string& list : c.symbols) client.AddSymbols(list.c_str());
        client.Refresh();
        // An empty table still makes the call, with an empty input.
        EXPECT_EQ(Calls(), std::vector<std::string>{"1\t" + c.request});
    }
}

TEST_F(ClientTest, SendsAFullTableOfTenCharacterSymbolsWhole)
{
    const std::string list = TenCharList(MaxSymbols, ',');
    // Each symbol takes eleven characters with its '+', so a request for a full table is 11 *
    // MaxSymbols characters long and must arrive uncut.
    const std::string request = TenCharList(MaxSymbols, '+');
    TNalvex client(list.c_str());
    ASSERT_EQ(client.SymbolCount(), MaxSymbols);
    client.Refresh();
    EXPECT_EQ(Calls(), std::vector<std::string>{"1\t" + request});
}

TEST_F(ClientTest, QueriesTheCurrentSymbolEvenWhenItIsNotInTheTable)
{
    TNalvex client("IBM");
    client.SetCurrent("ZZZ");
    client.GetField(7);
    // Sixteen letters are cut to ten, as in the table.
    client.SetCurrent("ABCDEFGHIJKLMNOP");
    EXPECT_STREQ(client.CurrentSymbol(), "ABCDEFGHIJ");
    client.GetField(RequestQuoteValue);
    std::vector<std::string> calls = Calls();
    // One refresh and two queries. The refresh comes before the first field query of any code,
    // here 7, and not just before a quote.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "7\tZZZ\t");
    // Code, tab, ten letters and tab are 13 characters. What follows is the buffer text left by
    // the previous reply, which this test does not set.
    EXPECT_EQ(calls[2].substr(0, 13), "2\tABCDEFGHIJ\t");
}

TEST_F(ClientTest, TakesACurrentSymbolFromItsOwnText)
{
    TNalvex client;
    client.SetCurrent("ABCDEFGHIJ");
    // The source lies inside the storage being written, one character in. The copy has to cope
    // with this overlap, or the text would be lost or garbled.
    client.SetCurrent(client.CurrentSymbol() + 1);
    EXPECT_STREQ(client.CurrentSymbol(), "BCDEFGHIJ");
    // Here source and destination are the same address, and the text must survive.
    client.SetCurrent(client.CurrentSymbol());
    EXPECT_STREQ(client.CurrentSymbol(), "BCDEFGHIJ");
}

TEST_F(ClientTest, IgnoresASelectionOutsideTheTable)
{
    TNalvex client("IBM,CSCO");
    client.SelectSymbol(1);
    // Index 2 is the first unused slot, 300 is just past a full table, and -1 and 1 << 30 are far
    // from any slot. Each leaves the earlier selection in place.
    for (int index : {-1, 2, 300, 1 << 30}) {
        client.SelectSymbol(index);
        EXPECT_STREQ(client.CurrentSymbol(), "CSCO") << index;
    }
}

TEST_F(ClientTest, KeepsTheReplyOfANonZeroResultAsTheStatusMessage)
{
    TNalvex client("IBM");
    client.SelectSymbol(0);

    setenv("NVX_TEST_RESULT", "0", 1);
    setenv("NVX_TEST_REPLY", "12.5", 1);
    client.QuoteValue();
    EXPECT_EQ(client.StatusMessage(), "");

    // Any result other than zero counts, negative ones included.
    setenv("NVX_TEST_RESULT", "-1", 1);
    setenv("NVX_TEST_REPLY", "no such field", 1);
    client.GetField(9);
    EXPECT_EQ(client.StatusMessage(), "no such field");

    setenv("NVX_TEST_RESULT", "0", 1);
    setenv("NVX_TEST_REPLY", "13.5", 1);
    client.QuoteValue();
    EXPECT_EQ(client.StatusMessage(), "no such field") << "a zero result changed the message";

    // A message keeps at most 127 characters, so 73 of these 200 are dropped.
    const std::string longReply(200, 'm');
    setenv("NVX_TEST_RESULT", "3", 1);
    setenv("NVX_TEST_REPLY", longReply.c_str(), 1);
    client.QuoteValue();
    EXPECT_EQ(client.StatusMessage(), longReply.substr(0, 127));

    setenv("NVX_TEST_REPLY", "short", 1);
    client.QuoteValue();
    EXPECT_EQ(client.StatusMessage(), "short") << "the rest of the field was not zero-filled";

    // The result is still 3 here, so the refresh fails too, and its reply, which comes from a
    // variable of its own, becomes the message.
    setenv("NVX_TEST_LIST_REPLY", "list refused", 1);
    client.Refresh();
    EXPECT_EQ(client.StatusMessage(), "list refused");
}

TEST_F(ClientTest, SaysWhetherTheLastCallFailed)
{
    static const struct {
        const char* name;
        const char* result;  // the provider's result for every call
        bool refresh;        // Refresh() rather than a quote
        int code;
        bool failed;
    } cases[] = {
        {"quote, zero", "0", false, RequestQuoteValue, false},
        {"quote, non-zero", "1", false, RequestQuoteValue, true},
        {"quote, negative", "-7", false, RequestQuoteValue, true},
        {"other field, non-zero", "2", false, 9, true},
        {"refresh, zero", "0", true, 0, false},
        {"refresh, non-zero", "1", true, 0, true},
        {"the list code as a field, refused", "0", false, RequestSymbolList, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, so no earlier failure can carry over. The list code fails
        // although the provider would return 0, because the client itself refuses it.
        TNalvex client("IBM");
        EXPECT_FALSE(client.LastCallFailed()) << "before any call";
        client.SelectSymbol(0);
        setenv("NVX_TEST_RESULT", c.result, 1);
        if (c.refresh)
            client.Refresh();
        else
            client.GetField(c.code);
        EXPECT_EQ(client.LastCallFailed(), c.failed);
        // A failed call is forgotten by the next one that succeeds.
        setenv("NVX_TEST_RESULT", "0", 1);
        // Choosing a quote here works for all cases, since it is valid whatever call came before.
        client.QuoteValue();
        EXPECT_FALSE(client.LastCallFailed());
    }
}

TEST_F(ClientTest, BindsExactlyTheFileItIsGiven)
{
    // The working directory holds the test provider as Nalvex2.dll.
    TNalvex bound("IBM", "Nalvex2.dll");
    EXPECT_TRUE(bound.IsBound());
    bound.SelectSymbol(0);
    setenv("NVX_TEST_REPLY", "3.5", 1);
    EXPECT_EQ(bound.QuoteValue(), 3.5);
    // The log shows that the named file is the recording provider and that it received the calls.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"1\tIBM+", "2\tIBM\t"}));

    TNalvex missing("IBM", "absent/Nalvex2.dll");
    EXPECT_FALSE(missing.IsBound());
    // The status is a view, so it is copied into a string that can be searched and printed.
    const std::string message(missing.StatusMessage());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The loader's own words follow and are not compared.
    EXPECT_EQ(message.rfind("provider unavailable: absent/Nalvex2.dll: load: ", 0), 0u) << message;
    // A client without a provider still keeps its symbols.
    EXPECT_EQ(missing.SymbolCount(), 1);
}

TEST_F(ClientTest, RefusesTheListCodeAsAFieldQuery)
{
    TNalvex client("IBM");
    client.SelectSymbol(0);
    // With a number already in the buffer, a refusal that merely returned the old text would give
    // 9.5 instead of an empty text and 0.0.
    std::strcpy(ReplyBuffer, "9.5");
    EXPECT_STREQ(client.GetField(RequestSymbolList), "");
    EXPECT_EQ(client.GetFieldAsFloat(RequestSymbolList), 0.0);
    // Even the refresh that the constructor's symbol left pending is not sent.
    EXPECT_TRUE(Calls().empty());
    EXPECT_NE(client.StatusMessage().find("not a field"), std::string_view::npos);
}

// Every reply as long as a provider may write, every result a different
// non-zero number, and a full table of ten-character symbols.
TEST_F(ClientTest, HandlesAFullTableWithTheLongestRepliesAndChangingResults)
{
    setenv("NVX_TEST_LONGEST", "1", 1);
    setenv("NVX_TEST_RESULT", "counting", 1);
    const std::string list = TenCharList(MaxSymbols, ',');
    const std::string request = TenCharList(MaxSymbols, '+');
    TNalvex client(list.c_str());
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < client.SymbolCount(); ++i) {
            client.SelectSymbol(i);
            double value = client.QuoteValue();
            // The longest reply reads as a number with the fraction .25, so a damaged reply would
            // show in the value.
            EXPECT_EQ(value - std::floor(value), 0.25) << value;
            // The limit includes the terminating null, so the longest text is one character
            // shorter.
            EXPECT_EQ(std::strlen(ReplyBuffer), std::size_t(nvx::FieldReplyLimit - 1));
            EXPECT_EQ(client.StatusMessage().size(), std::size_t(nvx::MessageChars));
        }
        client.Refresh();
    }
    std::vector<std::string> calls = Calls();
    // One refresh before the first query, then two passes of MaxSymbols queries and a closing
    // refresh each. For 300 symbols that is 1 + 2 * 301 = 603.
    ASSERT_EQ(calls.size(), 2u * (MaxSymbols + 1) + 1);
    EXPECT_EQ(calls[0], "1\t" + request);
    EXPECT_EQ(calls[1].substr(0, 13), "2\t" + TenChars(0) + "\t");
    // Entry 0 is the first refresh and entries 1 to MaxSymbols are the first pass, so the next
    // entry is the explicit refresh.
    EXPECT_EQ(calls[MaxSymbols + 1], "1\t" + request);
    // Long replies and messages must not have run over into the stored symbols.
    EXPECT_EQ(Table(client).size(), std::size_t(MaxSymbols));
    EXPECT_EQ(Table(client).back(), TenChars(MaxSymbols - 1));
}

TEST_F(ClientTest, SharesOneReplyBufferBetweenQueriesAndObjects)
{
    TNalvex first("IBM");
    TNalvex second("CSCO");
    setenv("NVX_TEST_REPLY", "1.25", 1);
    const char* firstText = first.GetField(RequestQuoteValue);
    EXPECT_EQ(firstText, ReplyBuffer);
    EXPECT_STREQ(firstText, "1.25");
    setenv("NVX_TEST_REPLY", "2.5", 1);
    const char* secondText = second.GetField(RequestQuoteValue);
    EXPECT_EQ(secondText, firstText);
    // The pointer from the first client now shows the second client's reply. A caller who needs a
    // text beyond the next query has to copy it.
    EXPECT_STREQ(firstText, "2.5");
}

TEST_F(ClientTest, CopiesEveryFieldAndKeepsTheEntryAfterTheSourceIsGone)
{
    TNalvex copy;
    {
        TNalvex source("IBM,CSCO");
        source.SelectSymbol(1);
        // The source ends with this block, so everything below must work from the copy's own
        // state.
        copy = source;
    }
    EXPECT_EQ(Table(copy), (std::vector<std::string>{"IBM", "CSCO"}));
    copy.SetCurrent("CSCO");
    setenv("NVX_TEST_REPLY", "4.75", 1);
    EXPECT_EQ(copy.QuoteValue(), 4.75);
    // The pending refresh was copied too: the copy sends it before its first quote although no
    // symbols were ever added to it directly.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"1\tIBM+CSCO+", "2\tCSCO\t"}));
}

struct Conversion {
    const char* reply;
    double value;
};

// The longest leading number counts and the rest is ignored; no number gives 0. "1,5" stops at the
// comma and gives 1, "12.5e" has no exponent digits and gives 12.5, and "1e-999" is too small and
// gives 0. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it rounds to the even
// neighbour ending in 2.
const Conversion Conversions[] = {
    {"12.5", 12.5}, {" 7e2abc", 700.0}, {"abc", 0.0},         {"", 0.0},    {"\t\n -3.25", -3.25},
    {"+4", 4.0},    {".5", 0.5},        {"5.", 5.0},          {"1,5", 1.0}, {"+-1", 0.0},
    {"- 1", 0.0},   {"1e-999", 0.0},    {"81.25 USD", 81.25},
    // Prices, and the texts next to them that are not read the same way.
    {"123.45", 123.45}, {"0.1", 0.1}, {"2.675", 2.675}, {"007.25", 7.25},
    {"123456789012345", 123456789012345.0}, {"12345678901.2345", 12345678901.2345},
    {"9007199254740993", 9007199254740992.0}, {"0.30000000000000004", 0.30000000000000004},
    {"1.5E3", 1500.0}, {"12.5e", 12.5}, {"12.5.3", 12.5}, {"4.25 e3", 4.25},
};

void ExpectConversions(TNalvex& client)
{
    for (const Conversion& c : Conversions) {
        SCOPED_TRACE(c.reply);
        setenv("NVX_TEST_REPLY", c.reply, 1);
        EXPECT_EQ(client.GetFieldAsFloat(RequestQuoteValue), c.value);
    }
    // Too large for a double, so the result is infinity.
    setenv("NVX_TEST_REPLY", "1e999", 1);
    EXPECT_TRUE(std::isinf(client.GetFieldAsFloat(RequestQuoteValue)));
}

TEST_F(ClientTest, ConvertsRepliesToNumbers)
{
    TNalvex client("IBM");
    ExpectConversions(client);
}

TEST_F(ClientTest, ConvertsRepliesWithADecimalPointUnderADecimalCommaLocale)
{
    const char* found = nullptr;
    // Systems spell and install locales differently, so the first one that can be set is used.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"})
        if ((found = std::setlocale(LC_ALL, name))) break;
    if (!found) {
        // Setting this variable to a non-empty text turns the skip into a failure, for runs that
        // must cover this case.
        if (std::getenv("NVX_REQUIRE_LOCALE") && *std::getenv("NVX_REQUIRE_LOCALE"))
            FAIL() << "no decimal-comma locale installed (de_DE.UTF-8)";
        GTEST_SKIP() << "no decimal-comma locale installed (de_DE.UTF-8); conversion under it "
                        "not tested";
    }
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    TNalvex client("IBM");
    ExpectConversions(client);
    // The locale belongs to the whole process and would otherwise stay in force for later tests.
    std::setlocale(LC_ALL, "C");
}

}  // namespace
