// Prints one quote for each of two symbols through the consumer's own shared
// library, which holds the installed client.
#include "binding.h"

int main()
{
    return ConsumerPrintQuotes("IBM,CSCO");
}
