/*
 * Prints a quote for each symbol of a list, using a client that lives for one call.
 */
#include "binding.h"

#include <Tnalvex.h>

#include <cstdio>

int ConsumerPrintQuotes(const char* symbols)
{
    TNalvex quotes(symbols);
    if (!quotes.IsBound()) {
        std::string_view status = quotes.StatusMessage();
        // A string_view need not end in a null, so its length bounds the print.
        std::fprintf(stderr, "consumer: %.*s\n", static_cast<int>(status.size()), status.data());
        return 1;
    }
    for (int i = 0; i < quotes.SymbolCount(); ++i) {
        quotes.SelectSymbol(i);
        double value = quotes.QuoteValue();
        std::printf("%s = %f\n", quotes.CurrentSymbol(), value);
    }
    return 0;
}
