/*
 * Tests a report path by file identity, then file kind, then content. The first objection is
 * returned as a phrase without a subject, and an empty string means there is none. The path is
 * only ever opened for reading here.
 */
#include "JunitFile.h"

#include <cstdio>

#include "CheckPlatform.h"
#include "ProviderLibrary.h"

namespace nvx {

const char JunitReportStart[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"";
const char JunitClassName[] = "nvx-provider-check";

namespace {

// The suite's name, the checked file's escaped path, stands between the
// start and the first test case: this much holds the longest one.
constexpr std::size_t RecognisedPrefix = 64 * 1024;

bool IsEmptyOrOwnReport(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    std::string head(RecognisedPrefix, '\0');
    head.resize(std::fread(&head[0], 1, head.size(), file));
    std::fclose(file);
    if (head.empty()) return true;
    std::string marker = std::string("classname=\"") + JunitClassName + "\"";
    // Both must hold: other tools' JUnit files can share the start, and the marker alone could
    // stand in any text. The size leaves out the array's terminating NUL.
    return head.compare(0, sizeof JunitReportStart - 1, JunitReportStart) == 0 &&
           head.find(marker) != std::string::npos;
}

}  // namespace

std::string RefusedJunitPath(const std::string& path, const std::string& provider)
{
    if (!provider.empty() && SameFile(path.c_str(), provider.c_str()))
        return "is the provider file being checked; name another file for the report";
    char kind[128];
    // Comes before the open below, because opening a FIFO for reading can block until a writer
    // appears.
    if (NotARegularFile(path.c_str(), kind, sizeof kind)) return std::string("is ") + kind;
    std::FILE* existing = std::fopen(path.c_str(), "rb");
    if (!existing) return "";
    std::fclose(existing);
    if (IsEmptyOrOwnReport(path)) return "";
    return "exists and is not a JUnit report of nvx-provider-check; remove it or name another "
           "file for the report";
}

}  // namespace nvx
