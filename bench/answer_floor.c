/* The least a provider process can be: it greets, then answers each request
 * line with a fixed reply line, as the host does for the benchmark's
 * provider, by bare reads and writes. The floor of a bridged call, and,
 * started through /bin/sh -c, of one that starts its process. */
#include <string.h>
#include <unistd.h>

static const char Greeting[] = "NVX provider 2\n";
static const char Reply[] = "1 0 \"123.45\"\n";

int main(void)
{
    char chunk[4096];
    ssize_t got;
    if (write(STDOUT_FILENO, Greeting, sizeof Greeting - 1) < 0) return 1;
    while ((got = read(STDIN_FILENO, chunk, sizeof chunk)) > 0) {
        for (const char* at = chunk; (at = memchr(at, '\n', (size_t)(chunk + got - at))); ++at)
            if (write(STDOUT_FILENO, Reply, sizeof Reply - 1) < 0) return 1;
    }
    return 0;
}
