// Hostile provider processes under each supervisor that starts one (the
// bridge inside a program, the checker), in each sandbox mode, the
// supervisor ended in each way it can end: afterwards nothing of the
// provider is left, and nothing it wrote reached a descriptor of the
// program that started the supervisor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous: the machine may be busy with other tests.
constexpr auto Patience = std::chrono::seconds(60);

// faulty_process's hostile modes.
const char* const behaviours[] = {
    "hangs-at-end",    "setsid-daemon",     "double-forks",      "clears-death-signal",
    "ignores-sigterm", "holds-descriptors", "writes-everywhere",
};

// NVX_SANDBOX's values: the PID namespace where it is allowed, and the
// fallback that must hold where it is not.
const char* const sandboxModes[] = {"namespace", "fallback"};

enum class Ending { Normal, Signalled, ThreadEnded };

struct EndingCase {
    Ending ending;
    int signal;  // when Signalled
    const char* name;
    const char* driverWord;  // sandbox_driver's
};

const EndingCase endings[] = {
    {Ending::Normal, 0, "normal", "normal"},
    {Ending::Signalled, SIGTERM, "SIGTERM", "wait"},
    {Ending::Signalled, SIGINT, "SIGINT", "wait"},
    {Ending::Signalled, SIGHUP, "SIGHUP", "wait"},
    {Ending::Signalled, SIGKILL, "SIGKILL", "wait"},
    {Ending::ThreadEnded, 0, "thread", "thread"},
};

// A started supervisor: its id, its standard output, and the read end of
// a pipe it inherited at descriptor 201 besides a pipe with no reader at
// 200, as a careless caller's program might leave them.
struct Supervisor {
    pid_t pid = -1;
    int out = -1;
    int watched = -1;
    std::string said;  // its output so far
};

Supervisor Start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const fs::path& errFile)
{
    int out[2], dead[2], watched[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(dead, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(watched, O_CLOEXEC), 0);
    close(dead[0]);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(out[1], STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        dup2(dead[1], 200);
        dup2(watched[1], 201);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(dead[1]);
    close(watched[1]);
    fcntl(watched[0], F_SETFL, O_NONBLOCK);
    return Supervisor{pid, out[0], watched[0], ""};
}

// Reads the supervisor's output until a line `word` or its end.
bool Said(Supervisor& supervisor, const std::string& word)
{
    std::string& text = supervisor.said;
    auto deadline = Clock::now() + Patience;
    while (Clock::now() < deadline) {
        if (text.find(word + "\n") != std::string::npos) return true;
        pollfd ready{supervisor.out, POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0) continue;
        char chunk[256];
        ssize_t got = read(supervisor.out, chunk, sizeof chunk);
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text.find(word + "\n") != std::string::npos;
}

bool WaitUntil(const std::function<bool()>& done)
{
    auto deadline = Clock::now() + Patience;
    while (!done()) {
        if (Clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int Reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Ends the supervisor as `ending` says, once it has started the provider,
// and checks that it ended that way.
void End(Supervisor& supervisor, const EndingCase& ending)
{
    if (ending.ending == Ending::Signalled) kill(supervisor.pid, ending.signal);
    int status = Reap(supervisor.pid);
    if (ending.ending == Ending::Signalled) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending.signal) << status;
    } else {
        EXPECT_TRUE(WIFEXITED(status)) << status;
    }
    close(supervisor.out);
}

// Nothing carries `mark` once the supervisor is gone (given a moment for
// the kernel to end them), and nothing came through descriptor 201.
void ExpectNothingLeft(Supervisor& supervisor, const std::string& mark)
{
    WaitUntil([&] { return ProcessesMentioning({mark}).empty(); });
    std::vector<std::string> left = ProcessesMentioning({mark});
    EXPECT_EQ(Joined(left), "");
    for (const std::string& process : left) kill(std::stoi(process), SIGKILL);
    char chunk[64];
    EXPECT_LE(read(supervisor.watched, chunk, sizeof chunk), 0)
        << "a provider wrote into a descriptor it was never given";
    close(supervisor.watched);
}

// The provider's processes among those that carry `mark`: the checker's
// own copies carry it too.
std::size_t ProvidersMarked(const std::string& mark)
{
    std::size_t count = 0;
    for (const std::string& process : ProcessesMentioning({mark}))
        if (process.find("faulty_process") != std::string::npos) ++count;
    return count;
}

struct HostileRun {
    std::string mark;
    std::string command;
    std::vector<std::string> env;
    fs::path errFile;
};

HostileRun Prepare(const char* supervisor, const char* behaviour, const char* ending,
                   const char* mode)
{
    HostileRun run;
    run.mark = std::string("nvx-sandbox-") + std::to_string(getpid()) + "-" + supervisor + "-" +
               behaviour + "-" + ending + "-" + mode;
    fs::path directory = FreshDirectory(run.mark.substr(run.mark.find(supervisor)));
    run.command =
        CommandWord(platform, FaultyProcessOf(platform)) + " " + behaviour + " " + run.mark;
    if (std::string(mode) == "fallback") run.env.push_back("NVX_SANDBOX=fallback");
    run.errFile = directory / "stderr";
    return run;
}

}  // namespace

TEST(Sandbox, NothingOfAHostileProviderOutlivesTheBridge)
{
    fs::path driver = platform.build / "tests" / "sandbox_driver";
    fs::path bridge = platform.build / "bridge" / "Nalvex2.dll";
    for (const char* mode : sandboxModes)
        for (const char* behaviour : behaviours)
            for (const EndingCase& ending : endings) {
                HostileRun run = Prepare("bridge", behaviour, ending.name, mode);
                SCOPED_TRACE(run.mark);
                run.env.push_back("NVX_PROVIDER_COMMAND=" + run.command);
                Supervisor supervisor = Start({driver.string(), bridge.string(), ending.driverWord},
                                              run.env, run.errFile);
                EXPECT_TRUE(Said(supervisor, "called")) << Joined(ReadLines(run.errFile));
                if (ending.ending == Ending::ThreadEnded) {
                    // The thread that started the provider has ended: the
                    // provider serves on.
                    EXPECT_TRUE(Said(supervisor, "answered")) << Joined(ReadLines(run.errFile));
                }
                End(supervisor, ending);
                ExpectNothingLeft(supervisor, run.mark);
            }
}

// The checker is one thread: it has no thread that could end. Ended by a
// signal, it is signalled in its stress case, once the provider and what
// it leaves behind are there.
TEST(Sandbox, NothingOfAHostileProviderOutlivesTheChecker)
{
    fs::path checker = platform.build / "nvx-provider-check";
    for (const char* mode : sandboxModes)
        for (const char* behaviour : behaviours)
            for (const EndingCase& ending : endings) {
                if (ending.ending == Ending::ThreadEnded) continue;
                HostileRun run = Prepare("checker", behaviour, ending.name, mode);
                SCOPED_TRACE(run.mark);
                bool normal = ending.ending == Ending::Normal;
                Supervisor supervisor =
                    Start({checker.string(), "--command", run.command, "--case",
                           normal ? "symbol list" : "stress", "--calls", "100000000"},
                          run.env, run.errFile);
                if (!normal) {
                    std::size_t expected = std::string(behaviour) == "hangs-at-end" ? 1 : 2;
                    EXPECT_TRUE(WaitUntil([&] { return ProvidersMarked(run.mark) >= expected; }))
                        << Joined(ReadLines(run.errFile));
                }
                End(supervisor, ending);
                ExpectNothingLeft(supervisor, run.mark);
            }
}

// A checker case runs the provider library itself: its helpers, a daemon
// and one that keeps every descriptor, go with the case whichever way the
// checker ends.
TEST(Sandbox, NothingALibraryStartsOutlivesTheChecker)
{
    fs::path checker = platform.build / "nvx-provider-check";
    const char* const providers[] = {"broken_starts_detached_helper",
                                     "broken_helper_keeps_descriptors"};
    for (const char* mode : sandboxModes)
        for (const char* provider : providers)
            for (const EndingCase& ending : endings) {
                if (ending.ending == Ending::ThreadEnded) continue;
                HostileRun run = Prepare("library", provider, ending.name, mode);
                SCOPED_TRACE(run.mark);
                run.env.push_back("NVX_HELPER_MARK=" + run.mark);
                bool normal = ending.ending == Ending::Normal;
                Supervisor supervisor =
                    Start({checker.string(), "--case", normal ? "symbol list" : "stress", "--calls",
                           "100000000", TestProvider(provider).string()},
                          run.env, run.errFile);
                if (!normal) {
                    EXPECT_TRUE(WaitUntil([&] { return !ProcessesMentioning({run.mark}).empty(); }))
                        << Joined(ReadLines(run.errFile));
                }
                End(supervisor, ending);
                ExpectNothingLeft(supervisor, run.mark);
            }
}

// Where namespaces are refused (here: a user namespace of the test's own
// that allows no more of them), the fallback is said once, however many
// sandboxes the checker and its cases' copies start, and still leaves
// nothing behind.
TEST(Sandbox, SaysOnceThatNamespacesAreRefusedAndStillLeavesNothing)
{
    const char* const refusing =
        "echo 0 > /proc/sys/user/max_pid_namespaces && "
        "echo 0 > /proc/sys/user/max_user_namespaces || exit 97; exec \"$@\"";
    if (std::system("/usr/bin/unshare --user --map-root-user sh -c 'echo 0 > "
                    "/proc/sys/user/max_pid_namespaces' 2>/dev/null") != 0)
        GTEST_SKIP() << "no user namespace here to refuse namespaces in";
    HostileRun run = Prepare("refused", "setsid-daemon", "normal", "namespace");
    fs::path checker = platform.build / "nvx-provider-check";
    Supervisor supervisor = Start({"/usr/bin/unshare", "--user", "--map-root-user", "sh", "-c",
                                   refusing, "sh", checker.string(), "--command", run.command},
                                  run.env, run.errFile);
    End(supervisor, endings[0]);
    ExpectNothingLeft(supervisor, run.mark);
    std::vector<std::string> said;
    for (const std::string& line : ReadLines(run.errFile))
        if (line.rfind("nvx: ", 0) == 0) said.push_back(line);
    ASSERT_EQ(said.size(), 1u) << Joined(ReadLines(run.errFile));
    EXPECT_EQ(said[0],
              "nvx: PID namespaces are refused here; provider processes are kept together by a "
              "subreaper, a process group and a lifeline instead");
}

int main(int argc, char** argv)
{
    return RunProgramTests(argc, argv);
}
