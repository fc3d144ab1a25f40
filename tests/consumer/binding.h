// The consumer's shared library: a C interface, as a binding for another
// language would have, over the quote client linked into it.
#ifndef NVX_CONSUMER_BINDING_H
#define NVX_CONSUMER_BINDING_H

extern "C" {
// Prints one quote line per symbol of the comma-separated list; returns 0,
// or 1 with a line on standard error when no provider can be bound.
int ConsumerPrintQuotes(const char* symbols);
}

#endif
