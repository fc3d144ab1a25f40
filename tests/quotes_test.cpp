// nvx-quotes run as a user or a script runs it (see harness.h): its formats
// against the reference provider and against providers whose calls fail,
// CSV and JSON read back by Python's own parsers.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// The reference provider's first three prices of each symbol.
const std::vector<std::string> IbmPath{"289.19", "293.41", "296.81"};
// Both lists are indexed by the snapshot's number from zero, so a run checked against them can
// have three snapshots at most.
const std::vector<std::string> CscoPath{"448.53", "452.83", "454.46"};

fs::path QuotesProgram()
{
    return platform.build / ("nvx-quotes" + platform.exeSuffix);
}

// Adds the directory to the outcome of the run, so that ReadBack can find the raw output after the
// program has ended.
struct QuotesRun : Outcome {
    fs::path directory;  // the working directory; the output files are beside it
};

// Runs the copy of the program that lies in `directory`, not the one in the build tree. Tests that
// need a provider under another name prepare the directory themselves and call this instead of
// Quotes.
QuotesRun RunIn(const fs::path& directory, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {})
{
    return QuotesRun{RunProgram(directory / QuotesProgram().filename(), directory, env, args),
                     directory};
}

// Runs nvx-quotes from a fresh directory holding it and, unless `provider`
// is empty, that file as Nalvex2.dll.
QuotesRun Quotes(const std::vector<std::string>& args, const fs::path& provider,
                 const std::vector<std::string>& env = {})
{
    return RunIn(Beside(QuotesProgram(), provider, "run"), args, env);
}

// One quote as the Python reader prints it, a line with tabs between the parts. The status is in
// JSON's quoted form, so an empty one is a pair of quotes and not an empty string.
struct Record {
    std::string time, symbol, value, status;  // value "null" or Python's float repr
    std::vector<std::string> fields;          // the same as value
};

// The run's CSV or JSON Lines, byte for byte, as Python's csv or json
// module reads them.
std::vector<Record> ReadBack(const std::string& format, const QuotesRun& run)
{
    std::vector<Record> records;
    fs::path output = run.directory.parent_path() / "stdout.txt";
    fs::path parsed = run.directory.parent_path() / "records.txt";
    // The paths are quoted for the shell. The 2>&1 follows the redirection to the file, so
    // Python's own error messages land there too and appear in the failure text below.
    std::string command = nvx::ShellQuoted(NVX_PYTHON) + " " + nvx::ShellQuoted(NVX_QUOTES_READER) +
                          " " + format + " " + nvx::ShellQuoted(output.string()) + " > " +
                          nvx::ShellQuoted(parsed.string()) + " 2>&1";
    int status = std::system(command.c_str());
    std::vector<std::string> lines = ReadLines(parsed);
    EXPECT_EQ(status, 0) << "Python could not read the " << format << ":\n" << Joined(lines);
    // After a failure the file holds error messages, which must not be taken for records. The
    // empty list then fails the callers' checks of the size.
    if (status != 0) return records;
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        Record record;
        std::getline(fields, record.time, '\t');
        std::getline(fields, record.symbol, '\t');
        std::getline(fields, record.value, '\t');
        std::getline(fields, record.status, '\t');
        // Whatever follows the four fixed parts is a --field value, in the order of the columns.
        // Without such options the list stays empty.
        for (std::string field; std::getline(fields, field, '\t');) record.fields.push_back(field);
        records.push_back(record);
    }
    return records;
}

// The fixed width, with exactly three decimals and a Z, also means that comparing two such texts
// as strings compares the times. ExpectSnapshots relies on that.
bool IsUtcTime(const std::string& text)
{
    return std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"));
}

// Each snapshot's records: symbols and values in order, one time for all
// of them, later snapshots no earlier.
void ExpectSnapshots(const std::vector<Record>& records, int snapshots)
{
    // Must come first: the loop indexes two records for each snapshot and would read past the end
    // of a shorter list. ASSERT_EQ leaves only this function, not the test that called it.
    ASSERT_EQ(records.size(), static_cast<std::size_t>(2 * snapshots));
    for (int i = 0; i < snapshots; ++i) {
        const Record& ibm = records[2 * i];
        const Record& csco = records[2 * i + 1];
        SCOPED_TRACE("snapshot " + std::to_string(i + 1));
        EXPECT_EQ(ibm.symbol, "IBM");
        EXPECT_EQ(ibm.value, IbmPath[i]);
        EXPECT_EQ(csco.symbol, "CSCO");
        EXPECT_EQ(csco.value, CscoPath[i]);
        EXPECT_EQ(ibm.status, "\"\"");
        EXPECT_EQ(csco.status, "\"\"");
        EXPECT_TRUE(IsUtcTime(ibm.time)) << ibm.time;
        EXPECT_EQ(ibm.time, csco.time);
        if (i > 0) {
            // Record 2 * i - 1 is CSCO's of the snapshot before. Equal times are accepted, because
            // with an interval of 0 two snapshots can fall in the same millisecond.
            EXPECT_LE(records[2 * i - 1].time, ibm.time);
        }
    }
}

// The cases mix symbols given as separate words and joined by commas, and options in a different
// order. A new process serves each case, so the prices start again from the first of the path.
TEST(Quotes, WritesTheReferencePathInEachFormat)
{
    struct Case {
        const char* format;
        std::vector<std::string> args;
        int snapshots;
    } cases[] = {
        {"csv", {"--format", "csv", "IBM", "CSCO"}, 1},
        {"json", {"--format", "json", "IBM,CSCO"}, 1},
        {"csv", {"--format", "csv", "--count", "3", "--interval", "0", "IBM", "CSCO"}, 3},
        {"json", {"--count", "3", "--interval", "0", "--format", "json", "IBM", "CSCO"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        QuotesRun run = Quotes(c.args, ReferenceProvider());
        EXPECT_EQ(run.status, 0) << Joined(run.err);
        EXPECT_EQ(Joined(run.err), "");
        // Reads the output through Python and compares it with the known prices. The same check
        // serves both formats, since the reader brings them to one form.
        ExpectSnapshots(ReadBack(c.format, run), c.snapshots);
    }
}

TEST(Quotes, TablesAlignEachSnapshotWithItsChange)
{
    QuotesRun once = Quotes({"IBM", "CSCO"}, ReferenceProvider());
    EXPECT_EQ(once.status, 0) << Joined(once.err);
    EXPECT_EQ(Joined(once.out),
              "SYMBOL   VALUE  CHANGE  STATUS\n"
              "IBM     289.19\n"
              "CSCO    448.53\n");

    // A blank line stands between two tables but not after the last. Changes are against the
    // snapshot before, with the decimals of the prices: 452.83 - 448.53 is written +4.30, not
    // +4.3.
    QuotesRun three = Quotes({"--count", "3", "--interval", "0", "IBM,CSCO"}, ReferenceProvider());
    EXPECT_EQ(three.status, 0) << Joined(three.err);
    EXPECT_EQ(Joined(three.out),
              "SYMBOL   VALUE  CHANGE  STATUS\n"
              "IBM     289.19\n"
              "CSCO    448.53\n"
              "\n"
              "SYMBOL   VALUE  CHANGE  STATUS\n"
              "IBM     293.41   +4.22\n"
              "CSCO    452.83   +4.30\n"
              "\n"
              "SYMBOL   VALUE  CHANGE  STATUS\n"
              "IBM     296.81   +3.40\n"
              "CSCO    454.46   +1.63\n");
}

TEST(Quotes, FailedCallsLeaveTheValueEmptyGiveTheMessageAndExit1)
{
    // The recording provider, bound by its own name from the working
    // directory: every call, the refresh too, returns 1 with this reply.
    const std::string message = "no quote, \"closed\"";
    // NVX_TEST_LIST_REPLY is not set, so the refresh answers with the provider's default "listed"
    // while the quotes answer with this message. That is why the two texts below differ.
    std::vector<std::string> env{"NVX_TEST_RESULT=1", "NVX_TEST_REPLY=" + message};
    struct Case {
        const char* format;
    } cases[] = {{"table"}, {"csv"}, {"json"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // The empty provider path leaves the directory without a Nalvex2.dll. The run can then
        // only work by binding the file named with --provider.
        fs::path directory = Beside(QuotesProgram(), "", "run");
        fs::copy_file(RecordingProvider(), directory / "failing.dll");
        QuotesRun run = RunIn(
            directory, {"--provider", "failing.dll", "--format", c.format, "IBM", "CSCO"}, env);
        EXPECT_EQ(run.status, 1);
        // A refresh that fails is reported on standard error but doesn't end the run: the quotes
        // are still asked for and printed. The exit status tells a script about the failure.
        EXPECT_EQ(Joined(run.err), "nvx-quotes: refresh failed: listed\n");
        if (std::string(c.format) == "table") {
            // The table puts a backslash before the quotes of a message, and the C++ literal needs
            // a second layer of escapes to say so.
            EXPECT_EQ(Joined(run.out),
                      "SYMBOL  VALUE  CHANGE  STATUS\n"
                      "IBM                    no quote, \\\"closed\\\"\n"
                      "CSCO                   no quote, \\\"closed\\\"\n");
            continue;
        }
        std::vector<Record> records = ReadBack(c.format, run);
        ASSERT_EQ(records.size(), 2u);
        for (const Record& record : records) {
            EXPECT_EQ(record.value, "null") << record.symbol;
            EXPECT_EQ(record.status, R"("no quote, \"closed\"")") << record.symbol;
        }
        EXPECT_EQ(records[0].symbol, "IBM");
        EXPECT_EQ(records[1].symbol, "CSCO");
    }
}

// The text shown comes from the client and not from the provider: it names the problem and then
// repeats the reply, "n/a". The value stays empty and the run counts as failed.
TEST(Quotes, AReplyWithoutANumberIsAFailedQuote)
{
    QuotesRun run = Quotes({"IBM"}, TestProvider("broken_not_a_number"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Joined(run.out),
              "SYMBOL  VALUE  CHANGE  STATUS\n"
              "IBM                    not a number: n/a\n");
}

TEST(Quotes, MessagesThatAreNotUtf8StillGiveUtf8CsvAndJson)
{
    for (const char* format : {"csv", "json"}) {
        SCOPED_TRACE(format);
        QuotesRun run =
            Quotes({"--format", format, "IBM"}, RecordingProvider(),
                   {"NVX_TEST_RESULT=1", "NVX_TEST_REPLY=bad \xff\xfe byte\nand a line"});
        EXPECT_EQ(run.status, 1) << Joined(run.err);
        std::vector<Record> records = ReadBack(format, run);
        // The message contains a newline. One record shows that it stayed inside its field in CSV
        // and was escaped in JSON, instead of starting a second record.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].value, "null");
        // Wine hands the environment's bytes to the provider in its own way;
        // the bytes Linux passes as they are.
        if (platform.name == "native") {
            EXPECT_EQ(records[0].status, R"("bad \ufffd\ufffd byte\nand a line")");
        }
    }
}

// CSV and JSON share their expectations although they write whole numbers differently, because the
// reader prints both as Python floats: 1500 and 1500.0 both come back as 1500.0.
TEST(Quotes, FieldsAreColumnsAfterTheOthersAndNullWhereTheCallFails)
{
    // The daily provider: close 2.25, open 3.25, volume 1500, date
    // 20240102; NOOPEN has no open, and code 9 is no field.
    // A failed field call fails the run, as a failed quote does.
    struct Case {
        const char* format;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> ibm, noOpen;
    } cases[] = {
        {"csv",
         {"--format", "csv", "--field", "volume", "--field", "date"},
         0,
         {"1500.0", "20240102.0"},
         {"1500.0", "20240102.0"}},
        {"json",
         {"--format", "json", "--field", "volume", "--field", "date"},
         0,
         {"1500.0", "20240102.0"},
         {"1500.0", "20240102.0"}},
        {"csv", {"--format", "csv", "--field", "open", "--field", "code:9"}, 1, {"3.25", "null"},
         {"null", "null"}},
        {"json", {"--format", "json", "--field", "open", "--field", "code:9"}, 1, {"3.25", "null"},
         {"null", "null"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        std::vector<std::string> args = c.args;
        // The symbols go in last, after the options of the case, so both rows come from the same
        // two symbols throughout.
        args.insert(args.end(), {"IBM", "NOOPEN"});
        QuotesRun run = Quotes(args, TestProvider("daily"));
        EXPECT_EQ(run.status, c.status) << Joined(run.err);
        // A field that fails gives no message on standard error, unlike a refresh. The exit status
        // and the null in its column are the only signs of it.
        EXPECT_EQ(Joined(run.err), "");
        std::vector<Record> records = ReadBack(c.format, run);
        ASSERT_EQ(records.size(), 2u);
        // The quote's own value is there in both rows even where a field call failed, so a failed
        // field doesn't make its quote a failed one.
        EXPECT_EQ(records[0].value, "2.25");
        EXPECT_EQ(records[1].value, "2.25");
        EXPECT_EQ(records[0].fields, c.ibm);
        EXPECT_EQ(records[1].fields, c.noOpen);
    }

    // The columns follow the order of the options, not that of the codes: here 4, 8 and 2. As
    // neither symbol misses one of these fields, the run exits with 0.
    QuotesRun table = Quotes({"--field", "high", "--field", "adjclose", "--field", "close", "IBM",
                              "NOOPEN"},
                             TestProvider("daily"));
    EXPECT_EQ(table.status, 0) << Joined(table.err);
    EXPECT_EQ(Joined(table.out),
              "SYMBOL  VALUE  CHANGE  STATUS  HIGH  ADJCLOSE  CLOSE\n"
              "IBM      2.25                  4.25      8.25   2.25\n"
              "NOOPEN   2.25                  4.25      8.25   2.25\n");
}

TEST(Quotes, AProviderPathStartingWithASlashIsAPath)
{
    // Under Windows, CLI11 would take "/..." for an option.
    fs::path directory = Beside(QuotesProgram(), "", "run");
    // The copy has a name the program doesn't look for by itself, so the price below proves that
    // the path given was used.
    fs::copy_file(ReferenceProvider(), directory / "elsewhere.dll");
    QuotesRun run = RunIn(directory, {"--provider", (directory / "elsewhere.dll").string(), "IBM"});
    EXPECT_EQ(run.status, 0) << Joined(run.err);
    EXPECT_EQ(Joined(run.out), "SYMBOL   VALUE  CHANGE  STATUS\nIBM     289.19\n");
}

TEST(Quotes, WrongCommandLinesAndProvidersThatCannotBeBoundExitWith2)
{
    // S0 to S300 joined by commas, which is one argument but 301 symbols. The program must count
    // after splitting, and its message gives that number.
    std::string tooMany = "S0";
    for (int i = 1; i <= 300; ++i) tooMany += ",S" + std::to_string(i);
    // Cases about the command line come with a provider that works, so their failure can't be put
    // down to the binding. The last three concern the binding itself, and their messages tell a
    // file that can't be loaded ("load") from one without the entry point ("entry").
    struct Case {
        const char* name;
        std::vector<std::string> args;
        fs::path provider;  // beside the program as Nalvex2.dll
        const char* says;
    } cases[] = {
        {"no symbols", {}, ReferenceProvider(), "SYMBOL is required"},
        {"only empty pieces", {",,"}, ReferenceProvider(), "no symbols given"},
        {"an unknown option", {"--colour", "IBM"}, ReferenceProvider(), "--colour"},
        {"an unknown format", {"--format", "xml", "IBM"}, ReferenceProvider(), "--format"},
        {"no snapshots", {"--count", "0", "IBM"}, ReferenceProvider(), "from 1 to 2147483647"},
        {"a count in hex", {"--count", "0x2", "IBM"}, ReferenceProvider(), "--count"},
        {"a count past an int", {"--count", "2147483648", "IBM"}, ReferenceProvider(), "--count"},
        {"an empty interval", {"--interval", "", "IBM"}, ReferenceProvider(), "from 0 to 86400"},
        {"an interval in hex", {"--interval", "0x1", "IBM"}, ReferenceProvider(), "--interval"},
        {"an interval with an exponent", {"--interval", "1e1", "IBM"}, ReferenceProvider(),
         "--interval"},
        {"an interval past a day", {"--interval", "86401", "IBM"}, ReferenceProvider(),
         "--interval"},
        {"an unknown field", {"--field", "opening", "IBM"}, ReferenceProvider(), "opening"},
        {"the list code as a field", {"--field", "code:1", "IBM"}, ReferenceProvider(),
         "symbol list"},
        {"a field twice", {"--field", "open", "--field", "open", "IBM"}, ReferenceProvider(),
         "twice"},
        {"a negative interval", {"--interval", "-1", "IBM"}, ReferenceProvider(), "--interval"},
        {"an interval that is not a number",
         {"--interval", "soon", "IBM"},
         ReferenceProvider(),
         "--interval"},
        {"a symbol the client would cut", {"IBM,ABCDEFGHIJK"}, ReferenceProvider(), "ABCDEFGHIJK"},
        {"more symbols than the client holds", {tooMany}, ReferenceProvider(), "301 symbols"},
        {"--watch with a format",
         {"--watch", "--format", "csv", "IBM"},
         ReferenceProvider(),
         "--format"},
        {"--watch at full speed",
         {"--watch", "--interval", "0", "IBM"},
         ReferenceProvider(),
         "0.1"},
        {"--watch without a terminal", {"--watch", "IBM"}, ReferenceProvider(), "terminal"},
        {"a provider file that is not there",
         {"--provider", "missing.dll", "IBM"},
         ReferenceProvider(),
         "provider unavailable: missing.dll: load: "},
        {"no provider where the client looks",
         {"IBM"},
         "",
         "provider unavailable: Nalvex2.dll: load: "},
        {"a provider without the entry",
         {"IBM"},
         NoEntryProvider(),
         "provider unavailable: Nalvex2.dll: entry: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuotesRun run = Quotes(c.args, c.provider);
        // Status 2 means that the run never started, as opposed to 1 for quotes that failed.
        // Standard output must stay empty too, without even a table's titles, so a script doesn't
        // mistake it for data.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(Joined(run.out), "");
        std::string err = Joined(run.err);
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the program's name.
        EXPECT_EQ(err.rfind("nvx-quotes: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        // A message, then the hint: no 309-digit range.
        EXPECT_LE(run.err.size(), 2u) << err;
        EXPECT_LT(err.size(), 200u) << err;
    }
}

// Goes through the shell, because the test has to choose what standard output is. Writes to
// /dev/full fail for want of space, and >&- starts the program with the descriptor closed. Help,
// version, table, CSV and JSON each have at least one case.
TEST(Quotes, OutputThatCannotBeWrittenIsAnErrorOfOneLine)
{
    if (platform.name != "native") GTEST_SKIP() << "/dev/full and a closed descriptor: Linux";
    fs::path directory = Beside(QuotesProgram(), ReferenceProvider(), "run");
    fs::path err = directory.parent_path() / "stderr.txt";
    struct Case {
        const char* args;
        const char* redirect;
    } cases[] = {
        {"--help", ">/dev/full"},         {"--help", ">&-"},
        {"--version", ">/dev/full"},      {"--version", ">&-"},
        {"IBM", ">/dev/full"},            {"--format csv IBM", ">&-"},
        {"--format json IBM", ">/dev/full"},
    };
    for (const Case& c : cases) {
        std::string command = "cd " + CommandWord(platform, directory) + " && ./nvx-quotes " +
                              c.args + " " + c.redirect + " 2>" + CommandWord(platform, err);
        SCOPED_TRACE(command);
        int raw = std::system(command.c_str());
        // system returns a wait status, not the exit code. WIFEXITED is checked first, so that a
        // program ended by a signal is not read as one that exited with 1.
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
        std::vector<std::string> lines = ReadLines(err);
        // One line in all: the failed write is reported once, with nothing before or after it.
        ASSERT_EQ(lines.size(), 1u) << Joined(lines);
        EXPECT_EQ(lines[0].rfind("nvx-quotes: cannot write the output", 0), 0u) << lines[0];
    }
}

TEST(Quotes, HelpAndVersionGoToStandardOutput)
{
    // No provider lies beside the program in either run, so help and version have to be answered
    // before one is bound.
    QuotesRun help = Quotes({"--help"}, "");
    EXPECT_EQ(help.status, 0);
    std::string text = Joined(help.out);
    // Looks for the names and not for the whole text, so the wording of the help can change.
    // NO_COLOR and the exit statuses have to be described too.
    for (const char* option : {"--provider", "--format", "--count", "--interval", "--watch",
                               "--no-color", "--version", "NO_COLOR", "Exit status"})
        EXPECT_NE(text.find(option), std::string::npos) << option;

    QuotesRun version = Quotes({"--version"}, "");
    EXPECT_EQ(version.status, 0);
    // NVX_VERSION comes from the build, which keeps the test from having to name a version. The
    // whole output is compared, so nothing else may be printed.
    EXPECT_EQ(Joined(version.out), std::string("nvx-quotes ") + NVX_VERSION + "\n");
}

}  // namespace

// Hands the arguments to the harness, which runs the tests and gives the exit status.
int main(int argc, char** argv)
{
    return RunProgramTests(argc, argv);
}
