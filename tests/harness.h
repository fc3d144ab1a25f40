// Runs built programs the way a user does: copied into a fresh directory
// beside some provider file, output captured, exit status read. Shared by
// the program tests, natively and under Wine:
//
//   <test> native <build dir>
//   <test> wine <32-bit Windows build dir> <native build dir>
//   <test> wine64 <64-bit Windows build dir> <native build dir> <32-bit Windows build dir>
//
// with CTest's --gtest_filter=<suite>.<case> to run one case, and, under
// Wine, --environment=<file> for the Wine settings (NAME=VALUE lines).
//
// A build directory holds NVXMain, nvx-provider-check, the reference
// provider Nalvex2.dll, tests/client/Nalvex2.dll (the recording provider)
// and tests/providers/ (no_entry.dll, the broken providers, stack_check).
#ifndef NVX_TESTS_HARNESS_H
#define NVX_TESTS_HARNESS_H

#include <filesystem>
#include <string>
#include <vector>

// Every command line a test builds quotes its words with nvx::ShellQuoted.
#include "TextEscape.h"

namespace fs = std::filesystem;

struct Platform {
    std::string name;
    fs::path build;
    std::string launcher;  // prefix for the command line, empty when native
    std::string exeSuffix;
};

extern Platform platform;
extern fs::path nativeBuild;  // only under Wine
extern fs::path win32Build;   // only under wine64

struct Outcome {
    int status;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

std::vector<std::string> ReadLines(const fs::path& file);
std::string Joined(const std::vector<std::string>& lines);

// A new empty directory for the running test, under NVX_TEST_TMP.
fs::path FreshDirectory(const std::string& leaf = "run");

// Runs `exe` with `args` and `cwd` as its working directory and `env` added
// to the environment, through `launcher` (empty: natively); output goes to
// files beside `cwd`.
Outcome RunProgram(const fs::path& exe, const fs::path& cwd,
                   const std::vector<std::string>& env = {},
                   const std::vector<std::string>& args = {},
                   const std::string& launcher = platform.launcher);

fs::path ProgramIn(const fs::path& build);
fs::path ReferenceProvider();
fs::path RecordingProvider();
fs::path NoEntryProvider();
fs::path TestProvider(const std::string& name);  // tests/providers/<name>.dll

// What a provider process is started by: a build's host, its
// tests/providers/faulty_process and stray_process, and the example Python
// provider (examples/provider_python/my_provider.py), which docs/protocol.md
// shows.
bool OnWindows(const Platform& side);
fs::path HostOf(const Platform& side);
fs::path FaultyProcessOf(const Platform& side);
fs::path StrayProcessOf(const Platform& side);
std::string ExamplePythonProvider();
// The path on Wine's drive Z:, which is the Unix root.
std::string WindowsPath(const fs::path& file);
// A file as a command line run by `side`'s programs names it: a word for
// /bin/sh, or a quoted Windows path.
std::string CommandWord(const Platform& side, const fs::path& file);

// A directory holding `program` and, unless `provider` is empty, that file
// under the name the client loads.
fs::path Beside(const fs::path& program, const fs::path& provider, const std::string& leaf);
// The same for NVXMain.
fs::path Install(const fs::path& provider, const std::string& leaf = "run");
Outcome RunInstalled(const fs::path& directory, const std::vector<std::string>& env = {});

// Makes `file` what `kind` names and is no regular file: "a FIFO", "a
// directory", "a character device" (a link to /dev/zero) or "a socket".
void MakeNotRegular(const fs::path& file, const std::string& kind);

// Sets the platform from the command line and runs every test.
int RunProgramTests(int argc, char** argv);

// What /proc shows of other processes, read so that a process that ends
// while it is read is skipped, not an error (a stream would throw then).
// ProcessFile: a file of a process in /proc, empty when it cannot be read.
std::string ProcessFile(const std::string& pid, const char* name);
std::string CommandLineOf(const std::string& pid);
// "PID COMMAND LINE" for every process but this one whose command line
// mentions one of `markers`. Wine shows a Windows process's own command
// line there.
std::vector<std::string> ProcessesMentioning(const std::vector<std::string>& markers);

#endif
