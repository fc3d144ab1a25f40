/*
 * Builds the whole report in memory, then replaces the file at options.junit with it in one write.
 * Totals are summed first because they stand in the opening tags, ahead of the test cases. Text
 * that varies passes through Xml, which relies on XmlCharacterLength to tell characters from stray
 * bytes, so the result stays well-formed whatever a provider replied.
 */
#include "JunitReport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "CheckOptions.h"
#include "TextEscape.h"

namespace nvx {

namespace {

// The length of the valid UTF-8 sequence at `text`, 0 when there is none or
// it is a character XML does not allow.
std::size_t XmlCharacterLength(const unsigned char* text, std::size_t left)
{
    unsigned char lead = text[0];
    if (lead < 0x80) return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r';
    // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF, so they get
    // 0, as does a continuation byte in first place.
    std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    // Keeps the reads of text[1] and text[2] below within the string when a sequence is cut off at
    // its end.
    if (length == 0 || length > left) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((text[i] & 0xC0) != 0x80) return 0;
    unsigned char second = text[1];
    if (lead == 0xE0 && second < 0xA0) return 0;                      // overlong
    if (lead == 0xED && second >= 0xA0) return 0;                     // a surrogate
    if (lead == 0xF0 && second < 0x90) return 0;                      // overlong
    if (lead == 0xF4 && second >= 0x90) return 0;                     // past U+10FFFF
    if (lead == 0xEF && second == 0xBF && text[2] >= 0xBE) return 0;  // U+FFFE, U+FFFF
    return length;
}

// Text for an XML attribute or element. A byte that is no XML character
// (a control character, broken UTF-8 in a file name) is written as \xHH.
std::string Xml(const std::string& text)
{
    std::string xml;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = XmlCharacterLength(bytes + i, text.size() - i);
        if (length == 0) {
            AppendEscaped(xml, text.substr(i, 1));
            // Only one byte is skipped, so valid text after a broken sequence survives: for E2 82
            // 41, the first two bytes are escaped and the A is kept.
            ++i;
            continue;
        }
        switch (text[i]) {
            case '&':
                xml += "&amp;";
                break;
            case '<':
                xml += "&lt;";
                break;
            case '>':
                xml += "&gt;";
                break;
            case '"':
                xml += "&quot;";
                break;
            case '\'':
                xml += "&apos;";
                break;
            // Written as references because an XML parser turns a literal tab or line break in an
            // attribute into a space.
            case '\t':
                xml += "&#9;";
                break;
            case '\n':
                xml += "&#10;";
                break;
            case '\r':
                xml += "&#13;";
                break;
            default:
                // Copies a multi-byte character whole, since its lead byte matches no case above.
                xml.append(text, i, length);
        }
        i += length;
    }
    return xml;
}

std::string Seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

}  // namespace

bool WriteJunit(const std::vector<Reported>& lines, bool finished)
{
    int failures = 0;
    double seconds = 0;
    for (const Reported& reported : lines) {
        failures += reported.line.level == Verdict::Fail;
        seconds += reported.seconds;
    }
    // An unfinished check counts one more test, matching the error case appended below: five lines
    // so far give tests 6 and errors 1.
    std::string counts = " tests=\"" + std::to_string(lines.size() + !finished) + "\" failures=\"" +
                         std::to_string(failures) + "\" errors=\"" + std::to_string(!finished) +
                         "\"";
    // The text up to the tests attribute must equal JunitReportStart, and the classname below
    // JunitClassName, or RefusedJunitPath will refuse to overwrite an earlier report.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" + counts + ">\n" +
                      "  <testsuite name=\"" + Xml(Checked()) + "\"" + counts +
                      " skipped=\"0\" time=\"" + Seconds(seconds) + "\">\n";
    for (const Reported& reported : lines) {
        xml += "    <testcase name=\"" + Xml(reported.name) +
               "\" classname=\"nvx-provider-check\" time=\"" + Seconds(reported.seconds) + "\"";
        const std::string& text = reported.line.text;
        if (reported.line.level == Verdict::Fail) {
            xml += ">\n      <failure message=\"" + Xml(text) + "\">" + Xml(text) +
                   "</failure>\n    </testcase>\n";
        } else if (!text.empty()) {
            xml += ">\n      <system-out>" + Xml(text) + "</system-out>\n    </testcase>\n";
        } else {
            xml += "/>\n";
        }
    }
    if (!finished)
        xml +=
            "    <testcase name=\"unfinished\" classname=\"nvx-provider-check\">\n"
            "      <error message=\"the check did not finish\"/>\n    </testcase>\n";
    xml += "  </testsuite>\n</testsuites>\n";
    std::FILE* file = std::fopen(options.junit.c_str(), "wb");
    bool written = file && std::fwrite(xml.data(), 1, xml.size(), file) == xml.size();
    // Buffered data may reach the disk only on closing, so a full disk can show up here after
    // fwrite succeeded.
    if (file && std::fclose(file) != 0) written = false;
    if (!written)
        std::fprintf(stderr, "nvx-provider-check: cannot write %s: %s\n", options.junit.c_str(),
                     std::strerror(errno));
    return written;
}

}  // namespace nvx
