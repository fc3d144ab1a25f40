// Makes many thousands of quote queries through one client and checks that
// the caller's locals survive them. A provider whose calling convention
// differs from the client's entry type leaves the stack pointer 12 bytes off
// after every call: the program then crashes, or its locals and the running
// totals below come out wrong.
#include <cstdio>

#include "Tnalvex.h"

int main()
{
    volatile unsigned guard[4] = {0x13579bdfu, 0x2468ace0u, 0xdeadbeefu, 0x0badf00du};
    TNalvex quotes("IBM,CSCO,INTC");
    if (!quotes.IsBound()) {
        std::string_view status = quotes.StatusMessage();
        std::fprintf(stderr, "%.*s\n", static_cast<int>(status.size()), status.data());
        return 2;
    }

    const int queries = 100000;
    double total = 0.0;
    int refreshes = 0;
    for (int i = 0; i < queries; ++i) {
        quotes.SelectSymbol(i % 3);
        total += quotes.QuoteValue();
        if (i % 1000 == 999) {
            quotes.Refresh();
            ++refreshes;
        }
    }

    // The provider answers every query with 1.5.
    bool intact = guard[0] == 0x13579bdfu && guard[1] == 0x2468ace0u && guard[2] == 0xdeadbeefu &&
                  guard[3] == 0x0badf00du && total == 1.5 * queries && refreshes == queries / 1000;
    if (!intact) {
        std::fprintf(stderr, "stack corrupted: total %f, refreshes %d\n", total, refreshes);
        return 1;
    }
    std::printf("stack intact after %d queries\n", queries);
    return 0;
}
