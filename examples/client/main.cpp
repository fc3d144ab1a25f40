// Prints one quote per symbol named on the command line, through the quote
// client and the provider it finds: quotes-client IBM CSCO
#include <Tnalvex.h>

#include <cstdio>

int main(int argc, char** argv)
{
    TNalvex quotes;
    for (int i = 1; i < argc; ++i) quotes.AddSymbols(argv[i]);
    if (!quotes.IsBound()) {
        std::string_view status = quotes.StatusMessage();
        std::fprintf(stderr, "quotes-client: %.*s\n", static_cast<int>(status.size()), status.data());
        return 1;
    }
    quotes.Refresh();
    int failed = 0;
    for (int i = 0; i < quotes.SymbolCount(); ++i) {
        quotes.SelectSymbol(i);
        double value = quotes.QuoteValue();
        if (quotes.LastCallFailed()) {
            std::string_view status = quotes.StatusMessage();
            std::printf("%s failed: %.*s\n", quotes.CurrentSymbol(), static_cast<int>(status.size()),
                        status.data());
            failed = 1;
        } else {
            std::printf("%s %.2f\n", quotes.CurrentSymbol(), value);
        }
    }
    return failed;
}
