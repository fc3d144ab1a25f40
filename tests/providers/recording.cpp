// Test provider that records every call and answers as the environment says.
//
//   NVX_TEST_LOG         file to append one line per call to:
//                        code TAB input [TAB output buffer's text on entry]
//                        (the last field for field queries only)
//   NVX_TEST_ECHO        when set, also prints "[call N: code C]" to stdout
//   NVX_TEST_REPLY       reply to field queries (default "<call number>.25")
//   NVX_TEST_LIST_REPLY  reply to refreshes (default "listed")
//   NVX_TEST_RESULT      every call's result, or "counting" for the call
//                        number (default 0)
//   NVX_TEST_LONGEST     when set, every reply is padded with '#' to the
//                        longest a provider may write
//   NVX_TEST_LOCALE      a locale every call switches the process to, as a
//                        provider may do for its own formatting
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ProviderContract.h"

namespace {

int calls = 0;

void Record(std::int32_t code, const char* input, const char* output, int limit)
{
    const char* logName = std::getenv("NVX_TEST_LOG");
    if (!logName) return;
    std::FILE* log = std::fopen(logName, "ab");
    if (!log) return;
    std::fprintf(log, "%d\t%s", static_cast<int>(code), input);
    if (code != 1) std::fprintf(log, "\t%.*s", static_cast<int>(strnlen(output, limit)), output);
    std::fputc('\n', log);
    std::fclose(log);
}

}  // namespace

NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output)
{
    ++calls;
    if (const char* locale = std::getenv("NVX_TEST_LOCALE")) std::setlocale(LC_ALL, locale);
    int limit = static_cast<int>(nvx::ReplyLimit(code));
    Record(code, input, output, limit);
    if (std::getenv("NVX_TEST_ECHO"))
        std::printf("[call %d: code %d]\n", calls, static_cast<int>(code));

    const char* reply = std::getenv(code == 1 ? "NVX_TEST_LIST_REPLY" : "NVX_TEST_REPLY");
    if (reply)
        std::snprintf(output, limit, "%s", reply);
    else if (code == 1)
        std::snprintf(output, limit, "listed");
    else
        std::snprintf(output, limit, "%d.25", calls);
    if (std::getenv("NVX_TEST_LONGEST")) {
        std::size_t length = std::strlen(output);
        std::memset(output + length, '#', limit - 1 - length);
        output[limit - 1] = '\0';
    }

    const char* result = std::getenv("NVX_TEST_RESULT");
    if (!result) return 0;
    if (std::strcmp(result, "counting") == 0) return calls;
    return std::atoi(result);
}
