/* The least a whole run of NVXMain can cost: load the provider beside this
 * executable, make the same 61 calls and print the same 51 lines. */
#include <dlfcn.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int32_t Entry(int32_t, const char*, char*);

int main(void)
{
    static const char* const symbols[] = {"IBM", "CSCO", "INTC", "BRCM", "BORL"};
    static char reply[255];
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return 1;
    path[length] = '\0';
    strcpy(strrchr(path, '/') + 1, "Nalvex2.dll");
    void* library = dlopen(path, RTLD_NOW);
    Entry* entry = library ? (Entry*)dlsym(library, "NVXMain") : NULL;
    if (!entry) return 1;

    char list[256];
    entry(1, "IBM+CSCO+INTC+BRCM+BORL+", list);
    printf("Hello World!\n");
    for (int pass = 0; pass < 10; ++pass) {
        for (int i = 0; i < 5; ++i) {
            entry(2, symbols[i], reply);
            printf("%s = %f\n", symbols[i], strtod(reply, NULL));
        }
        entry(1, "IBM+CSCO+INTC+BRCM+BORL+", list);
    }
    return 0;
}
