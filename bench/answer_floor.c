/* The least a provider process can be: it greets, then answers each request
 * line with a fixed reply line, as the host does for the benchmark's
 * provider. Started through /bin/sh -c, it is the floor of a bridged call
 * that starts its process. */
#include <stdio.h>

int main(void)
{
    char line[256];
    fputs("NVX provider 2\n", stdout);
    fflush(stdout);
    while (fgets(line, sizeof line, stdin)) {
        fputs("1 0 \"123.45\"\n", stdout);
        fflush(stdout);
    }
    return 0;
}
