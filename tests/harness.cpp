/*
 * Runs programs as child processes, natively or through Wine, and collects their exit status and
 * output. RunProgramTests fills `platform` from the command line before the tests start, and the
 * path functions depend on it. A typical run goes through Install, which sets up a fresh directory
 * with program and provider, and then RunInstalled, which passes that directory to RunProgram and
 * returns its Outcome. Other helpers look up processes in /proc and create special files.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

Platform platform;
// Empty on a native run.
fs::path nativeBuild;
// Set on a wine64 run only.
fs::path win32Build;

namespace {

}  // namespace

std::vector<std::string> ReadLines(const fs::path& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Windows programs end lines with CR LF. Dropping the CR lets the same expectations serve
        // every platform.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Must be called from within a running test, because the path is built from that test's names.
// Whatever an earlier run left under the same leaf is deleted.
fs::path FreshDirectory(const std::string& leaf)
{
    const char* base = std::getenv("NVX_TEST_TMP");
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = platform.name + "_" + test->test_suite_name() + "_" + test->name();
    // Parameterized tests have slashes in their names, which would otherwise create nested
    // directories.
    for (char& c : name)
        if (c == '/') c = '_';
    fs::path directory = fs::path(base ? base : "tmp") / name / leaf;
    fs::remove_all(directory);
    fs::create_directories(directory);
    // RunProgram changes directory before it starts the program, so a relative path would no
    // longer lead here.
    return fs::absolute(directory);
}

Outcome RunProgram(const fs::path& exe, const fs::path& cwd, const std::vector<std::string>& env,
                   const std::vector<std::string>& args, const std::string& launcher)
{
    // Output goes beside the working directory, not into it, so the program does not find these
    // files among its own. A later run under the same parent overwrites them.
    fs::path outFile = cwd.parent_path() / "stdout.txt";
    fs::path errFile = cwd.parent_path() / "stderr.txt";
    std::string command = "cd " + nvx::ShellQuoted(cwd.string()) + " && env";
    for (const std::string& setting : env) command += " " + nvx::ShellQuoted(setting);
    // The launcher is left unquoted on purpose of the shell's word splitting: an empty one
    // disappears instead of becoming an empty command name.
    command += " " + launcher + " " + nvx::ShellQuoted(exe.string());
    for (const std::string& arg : args) command += " " + nvx::ShellQuoted(arg);
    command += " </dev/null >" + nvx::ShellQuoted(outFile.string()) + " 2>" +
               nvx::ShellQuoted(errFile.string());
    int raw = std::system(command.c_str());
    // A signal is reported the way a shell does it, as 128 plus its number, so signal 9 gives 137.
    int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return Outcome{status, ReadLines(outFile), ReadLines(errFile)};
}

fs::path ProgramIn(const fs::path& build)
{
    return build / ("NVXMain" + platform.exeSuffix);
}
fs::path ReferenceProvider()
{
    return platform.build / "Nalvex2.dll";
}
fs::path RecordingProvider()
{
    return platform.build / "tests" / "client" / "Nalvex2.dll";
}
fs::path NoEntryProvider()
{
    return TestProvider("no_entry");
}
fs::path TestProvider(const std::string& name)
{
    return platform.build / "tests" / "providers" / (name + ".dll");
}

bool OnWindows(const Platform& side)
{
    // Only the Wine platforms have a suffix, so it serves as the mark of a Windows build.
    return !side.exeSuffix.empty();
}

fs::path HostOf(const Platform& side)
{
    return side.build / ("nvx-provider-host" + side.exeSuffix);
}

fs::path FaultyProcessOf(const Platform& side)
{
    return side.build / "tests" / "providers" / ("faulty_process" + side.exeSuffix);
}

fs::path StrayProcessOf(const Platform& side)
{
    return FaultyProcessOf(side).parent_path() / ("stray_process" + side.exeSuffix);
}

std::string ExamplePythonProvider()
{
    std::ifstream file(fs::path(NVX_SOURCE_DIR) / "examples" / "provider_python" / "my_provider.py");
    // A file that cannot be opened gives an empty text.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string WindowsPath(const fs::path& file)
{
    // Wine maps drive Z: to the root directory by default, so /tmp/a becomes Z:\tmp\a.
    std::string path = "Z:" + file.string();
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string CommandWord(const Platform& side, const fs::path& file)
{
    // Windows command lines group words with double quotes, while the POSIX shell form needs its
    // own quoting.
    return OnWindows(side) ? "\"" + WindowsPath(file) + "\"" : nvx::ShellQuoted(file.string());
}

fs::path Beside(const fs::path& program, const fs::path& provider, const std::string& leaf)
{
    fs::path directory = FreshDirectory(leaf);
    fs::copy_file(program, directory / program.filename());
    // The provider is renamed to the name the program looks for, whatever its file was called. An
    // empty path leaves the directory without a provider.
    if (!provider.empty()) fs::copy_file(provider, directory / "Nalvex2.dll");
    return directory;
}

fs::path Install(const fs::path& provider, const std::string& leaf)
{
    return Beside(ProgramIn(platform.build), provider, leaf);
}

Outcome RunInstalled(const fs::path& directory, const std::vector<std::string>& env)
{
    return RunProgram(directory / ProgramIn(platform.build).filename(), directory, env);
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

namespace {

// Takes --environment=<file> out of the arguments and sets each NAME=VALUE
// line of the file in this process's environment, for the programs it runs.
bool SetEnvironmentFrom(int& argc, char** argv)
{
    const std::string option = "--environment=";
    // Kept arguments move down over the removed ones; index 0, the program name, stays.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind(option, 0) != 0) {
            argv[kept++] = argv[i];
            continue;
        }
        std::ifstream file(arg.substr(option.size()));
        if (!file) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], arg.c_str() + option.size());
            return false;
        }
        std::string line;
        while (std::getline(file, line)) {
            std::size_t equals = line.find('=');
            // The split is at the first '=', so A=b=c sets A to b=c. Lines without one are
            // skipped.
            if (equals != std::string::npos)
                setenv(line.substr(0, equals).c_str(), line.c_str() + equals + 1, 1);
        }
    }
    argc = kept;
    // Keeps the rule that the argument array ends in a null pointer.
    argv[argc] = nullptr;
    return true;
}

}  // namespace

int RunProgramTests(int argc, char** argv)
{
    // GoogleTest removes its own flags first, so the counts below see only the arguments meant for
    // this function.
    testing::InitGoogleTest(&argc, argv);
    // CTest's discovery lists the cases without the platform's arguments.
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // The environment option has to go before the arguments are counted, too.
    if (!SetEnvironmentFrom(argc, argv)) return 2;
    if (argc == 3 && std::string(argv[1]) == "native") {
        platform = Platform{"native", argv[2], "", ""};
    } else if (argc == 4 && std::string(argv[1]) == "wine") {
        platform = Platform{"wine", argv[2], "wine", ".exe"};
        nativeBuild = argv[3];
    } else if (argc == 5 && std::string(argv[1]) == "wine64") {
        platform = Platform{"wine64", argv[2], "wine", ".exe"};
        nativeBuild = argv[3];
        win32Build = argv[4];
    } else {
        std::fprintf(stderr,
                     "usage: %s native BUILD | wine WIN32_BUILD NATIVE_BUILD"
                     " | wine64 WIN64_BUILD NATIVE_BUILD WIN32_BUILD\n",
                     argv[0]);
        return 2;
    }
    return RUN_ALL_TESTS();
}

// A file of a process in /proc, empty when it cannot be read: the
// process may end while it is read (a stream would throw then).
std::string ProcessFile(const std::string& pid, const char* name)
{
    std::string text;
    int file = open(("/proc/" + pid + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return text;
    char chunk[4096];
    ssize_t got;
    // Files in /proc do not report a useful size, so reading goes on until nothing more comes. An
    // error also ends the loop and keeps what was read.
    while ((got = read(file, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(got));
    close(file);
    return text;
}

std::string CommandLineOf(const std::string& pid)
{
    std::string text = ProcessFile(pid, "cmdline");
    // The kernel separates arguments with null characters. As blanks they let a marker match
    // across several arguments.
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// "PID COMMAND LINE" for every process whose command line mentions one of
// `markers`. Wine shows a Windows process's own command line there.
std::vector<std::string> ProcessesMentioning(const std::vector<std::string>& markers)
{
    std::vector<std::string> found;
    DIR* processes = opendir("/proc");
    if (!processes) return found;
    while (dirent* entry = readdir(processes)) {
        std::string pid = entry->d_name;
        // Only directories named by a number are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // This process may have a marker among its own arguments, such as a build path.
        if (pid == std::to_string(getpid())) continue;
        std::string line = CommandLineOf(pid);
        for (const std::string& marker : markers)
            if (line.find(marker) != std::string::npos) {
                found.push_back(pid + " " + line);
                // One entry per process, even when several markers match.
                break;
            }
    }
    closedir(processes);
    return found;
}

// Makes `file` a thing that is no regular file. A socket is bound by a
// process that then ends: the name stays.
void MakeNotRegular(const fs::path& file, const std::string& kind)
{
    if (kind == "a FIFO") {
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    } else if (kind == "a directory") {
        fs::create_directory(file);
    } else if (kind == "a character device") {
        // Creating a device node takes privileges; a link to an existing one is followed to a
        // character device.
        fs::create_symlink("/dev/zero", file);
    } else if (kind == "a socket") {
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Relative: the test directory's absolute path may be longer than a
        // socket's name may be.
        fs::path was = fs::current_path();
        // The working directory belongs to the whole process, so it is restored before the result
        // of bind is checked.
        fs::current_path(file.parent_path());
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", file.filename().c_str());
        int bound = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fs::current_path(was);
        close(listener);
        ASSERT_EQ(bound, 0);
    }
}
