/*
 * Checks how text from a provider is made showable and how a word is quoted for the shell. The
 * escaping tests compare with fixed strings, in which a doubled backslash stands for one shown
 * backslash. The quoting test asks a real shell instead, so any spelling that the shell undoes
 * will pass.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "TextEscape.h"

namespace {

// Whatever a provider sends, what a person's terminal is given is printable
// ASCII that names every byte: nothing it would obey, no broken UTF-8.
TEST(Printable, NamesEveryByteThatIsNotPrintableAscii)
{
    const struct {
        const char* name;
        // Some literals are split because a hex escape takes in every hex digit after it: "\x9b2J"
        // would read 9b2 as one number.
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"plain", "IBM 126.54", "IBM 126.54"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"line ends and tab", "a\nb\r\tc", "a\\nb\\r\\tc"},
        {"set the title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"clear the screen", "\x1b[2J", "\\x1b[2J"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 CSI as UTF-8",
         "\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},
        {"C1 CSI as one byte",
         "\x9b"
         "2J",
         "\\x9b2J"},
        {"broken UTF-8", "\xff\xc3", "\\xff\\xc3"},
        {"UTF-8", "caf\xc3\xa9", "caf\\xc3\\xa9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nvx::Printable(c.bytes), c.shown) << c.name;
        // Also holds the expected strings to the rule. A byte of 0x80 or more fails whether char
        // is signed (negative) or unsigned (above 0x7e).
        for (char shown : nvx::Printable(c.bytes))
            EXPECT_TRUE(shown >= 0x20 && shown < 0x7f) << c.name;
    }
}

TEST(ShownText, CutsALongTextShortAfterItsEscaping)
{
    EXPECT_EQ(nvx::ShownText(std::string(40, 'x')), std::string(40, 'x'));
    EXPECT_EQ(nvx::ShownText(std::string(41, 'x')), std::string(40, 'x') + "...");
    // The limit counts bytes of the input, not characters shown: the two bytes ESC and [ become
    // the five characters \x1b[ before the dots.
    EXPECT_EQ(nvx::ShownText("\x1b[2J", 2), "\\x1b[...");
    EXPECT_EQ(nvx::ShownCall(2, "IBM\n"), "code 2 IBM\\n");
}

// A word the shell reads back as exactly the bytes it was given.
TEST(ShellQuoted, TheShellReadsBackEveryByte)
{
    const std::string words[] = {
        "",
        "plain",
        "two words",
        "it's",
        "''",
        "$HOME",
        "`id`",
        "$(id)",
        "a\"b",
        "a\\b",
        "*",
        "-n",
        "line\nbreak",
        "semi;colon&amp|pipe>redirect",
        "\x1b[2J\xff",
    };
    for (const std::string& word : words) {
        std::FILE* shell = popen(("printf '%s' " + nvx::ShellQuoted(word)).c_str(), "r");
        ASSERT_NE(shell, nullptr);
        std::string read;
        char buffer[256];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, shell)) > 0;)
            read.append(buffer, got);
        // The shell's exit status shows a quoting mistake that it rejects as a syntax error.
        EXPECT_EQ(pclose(shell), 0) << word;
        EXPECT_EQ(read, word) << nvx::Printable(word);
    }
}

}  // namespace
