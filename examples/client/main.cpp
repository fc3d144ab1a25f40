// Prints a quote for each symbol named on the command line, through the
// quote client and the provider it finds: quotes-client IBM CSCO
#include <Tnalvex.h>

#include <cstdio>

int main(int argc, char** argv)
{
    TNalvex quotes;
    for (int i = 1; i < argc; ++i) quotes.AddSymbols(argv[i]);
    quotes.Refresh();
    for (int i = 0; i < quotes.SymbolCount(); ++i) {
        quotes.SelectSymbol(i);
        double value = quotes.QuoteValue();
        if (quotes.LastCallFailed()) {
            std::string_view why = quotes.StatusMessage();
            std::printf("%s: %.*s\n", quotes.CurrentSymbol(), static_cast<int>(why.size()), why.data());
        } else {
            std::printf("%s %.2f\n", quotes.CurrentSymbol(), value);
        }
    }
    return quotes.IsBound() ? 0 : 1;
}
