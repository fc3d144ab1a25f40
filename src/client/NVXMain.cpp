#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "Tnalvex.h"

namespace {

// "%f" as the C locale prints it. The provider shares the process and may
// switch its locale (to a decimal comma, say), which printf would follow.
void PrintQuote(const char* symbol, double value)
{
    char text[DBL_MAX_10_EXP + 16];
    std::to_chars_result end =
        std::to_chars(text, text + sizeof text - 1, value, std::chars_format::fixed, 6);
    *end.ptr = '\0';
    std::printf("%s = %s\n", symbol, text);
}

}  // namespace

int main()
{
    TNalvex quotes;
    quotes = TNalvex("IBM,CSCO,INTC");
    quotes.AddSymbols("BRCM");
    quotes.AddSymbols("BORL");

    // Without a provider every value would print as 0.000000 and the run
    // would look like a success.
    if (!quotes.IsBound()) {
        std::string_view status = quotes.StatusMessage();
        std::fprintf(stderr, "NVXMain: %.*s\n", static_cast<int>(status.size()), status.data());
        return 1;
    }

    std::printf("Hello World!\n");
    for (int pass = 0; pass < 10; ++pass) {
        for (int i = 0; i < quotes.SymbolCount(); ++i) {
            quotes.SelectSymbol(i);
            double value = quotes.QuoteValue();
            PrintQuote(quotes.CurrentSymbol(), value);
        }
        quotes.Refresh();
    }
    // A full disk or a closed pipe must not pass for a complete run.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "NVXMain: cannot write the output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
