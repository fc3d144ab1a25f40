/* The least nvx-quotes --format csv --count COUNT --interval 0 can cost:
 * the same calls into the provider and the same CSV, each snapshot written
 * and flushed as it is taken, with nothing between them; the symbol list
 * joined once.
 *
 *   quotes_floor PROVIDER COUNT SYMBOL...
 *
 * Symbols are written as given: the benchmark's need no quoting. A reply's
 * number is read with strtod and its text copied: the benchmark's provider
 * writes it in its shortest form already, which nvx-quotes has to find. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int32_t Entry(int32_t, const char*, char*);

static char* Append(char* out, const char* text, size_t length)
{
    memcpy(out, text, length);
    return out + length;
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: quotes_floor PROVIDER COUNT SYMBOL...\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW);
    Entry* entry = library ? (Entry*)dlsym(library, "NVXMain") : NULL;
    if (!entry) return 1;
    long count = strtol(argv[2], NULL, 10);
    char** symbols = argv + 3;
    int symbolCount = argc - 3;

    static char list[300 * 11 + 1], listReply[256], reply[255];
    size_t used = 0;
    for (int i = 0; i < symbolCount; ++i) {
        size_t length = strlen(symbols[i]);
        memcpy(list + used, symbols[i], length);
        list[used + length] = '+';
        used += length + 1;
    }
    list[used] = '\0';

    size_t* lengths = malloc(sizeof(size_t) * (size_t)symbolCount);
    if (!lengths) return 1;
    for (int i = 0; i < symbolCount; ++i) lengths[i] = strlen(symbols[i]);
    /* A record: time, symbol, the reply's number, CRLF. */
    char* text = malloc((size_t)symbolCount * (32 + 11 + 255 + 4));
    if (!text) return 1;

    fputs("time,symbol,value,status\r\n", stdout);
    for (long snapshot = 0; snapshot < count; ++snapshot) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        time_t seconds = now.tv_sec;
        struct tm utc;
        gmtime_r(&seconds, &utc);
        char stamp[32];
        int stampLength =
            snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ,",
                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                     utc.tm_sec, (int)(now.tv_nsec / 1000000));
        entry(1, list, listReply);
        char* out = text;
        for (int i = 0; i < symbolCount; ++i) {
            char* end = NULL;
            if (entry(2, symbols[i], reply) != 0) return 1;
            strtod(reply, &end);
            if (end == reply) return 1;
            out = Append(out, stamp, (size_t)stampLength);
            out = Append(out, symbols[i], lengths[i]);
            *out++ = ',';
            out = Append(out, reply, (size_t)(end - reply));
            out = Append(out, ",\r\n", 3);
        }
        fwrite(text, 1, (size_t)(out - text), stdout);
        if (fflush(stdout) != 0) return 1;
    }
    return 0;
}
