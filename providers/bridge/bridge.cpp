// The bridge: a provider that forwards every call to a provider process
// (ProviderProcess.h), so that the real provider may have another bitness,
// run on another system or machine, be written in any language, and crash
// or hang without taking the program with it.
//
//   NVX_PROVIDER_COMMAND        the command line that starts the process
//                               (through /bin/sh -c on POSIX)
//   NVX_PROVIDER_TIMEOUT        seconds a call may take (default 10)
//   NVX_PROVIDER_START_TIMEOUT  seconds from starting the process to its
//                               greeting (default 60: a first Wine start is
//                               slow)
//
// The process starts at the first call, never while the library loads.
// When it fails (it ends, hangs, refuses, answers garbage, writes a line
// that answers no request outstanding), the call in progress fails with a
// reply saying what happened, the process is ended, and the next call
// starts a new one, which is sent the last symbol list the program
// refreshed before that call goes on. The failed call is not tried again.
// A process that speaks version 1 of the protocol is served too, with a
// notice on standard error, once, that its replies carry no id.
//
// The process is told which bridges it runs under (NVX_BRIDGE_CHAIN): a
// bridge that finds itself there was started, directly or further down,
// by its own command, and refuses every call rather than start itself
// again without end.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "ProcessPlatform.h"
#include "ProviderContract.h"
#include "ProviderProcess.h"
#include "Recording.h"

NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output);

namespace nvx {
namespace {

using Allowance = nvx::ProviderProcess::Allowance;

constexpr double DefaultCallSeconds = 10;
constexpr double DefaultStartSeconds = 60;
constexpr double LongestSeconds = 86400;

// The bridges a provider process runs under, outermost first, each one's
// identity (ModuleIdentity) ended by a newline, which no identity holds.
constexpr char ChainVariable[] = "NVX_BRIDGE_CHAIN";
const char chainAnchor = 0;  // an address inside this bridge

// Seconds as the one number rule of the project reads them; false unless
// the whole text is a number from a millisecond to a day.
bool ParseSeconds(const char* variable, double fallback, Allowance& allowance, std::string& failure)
{
    const char* text = std::getenv(variable);
    double seconds = fallback;
    if (text && *text) {
        std::size_t used = 0;
        std::size_t length = std::strlen(text);
        seconds = nvx::ParseQuoteNumber(text, length, &used);
        if (used != length || !(seconds >= 0.001 && seconds <= LongestSeconds)) {
            failure =
                std::string(variable) + " is \"" + text + "\"; give seconds, from 0.001 to 86400";
            return false;
        }
    }
    allowance = Allowance(static_cast<long long>(std::llround(seconds * 1000)));
    return true;
}

class Bridge {
public:
    Bridge()
    {
        const char* command = std::getenv("NVX_PROVIDER_COMMAND");
        if (!command || !*command) {
            failure_ =
                "NVX_PROVIDER_COMMAND is not set; set it to the command that starts the "
                "provider process";
            return;
        }
        command_ = command;
        std::string identity = nvx::ModuleIdentity(&chainAnchor);
        const char* chain = std::getenv(ChainVariable);
        std::string under = chain ? chain : "";
        if (!identity.empty() && ("\n" + under).find("\n" + identity + "\n") != std::string::npos) {
            failure_ =
                "NVX_PROVIDER_COMMAND starts a provider process that loads this bridge again, "
                "which would start its command again without end: give it a command that "
                "starts the real provider";
            return;
        }
        chainEntry_ = std::string(ChainVariable) + "=" + under + identity + "\n";
        if (ParseSeconds("NVX_PROVIDER_TIMEOUT", DefaultCallSeconds, callAllowance_, failure_))
            ParseSeconds("NVX_PROVIDER_START_TIMEOUT", DefaultStartSeconds, startAllowance_,
                         failure_);
    }

    std::int32_t Forward(std::int32_t code, const char* input, char* output)
    {
        if (!failure_.empty()) return Fail(failure_, code, output);
        std::string_view sent = input ? input : "";
        nvx::ProcessError error;
        std::int32_t result = 0;
        // Kept even if this call fails: it is the program's table now.
        if (code == RequestSymbolList) {
            list_.assign(sent.data(), sent.size());
            listed_ = true;
        }
        if (!process_.Running() && !StartProcess(code, error))
            return Fail(error.text, code, output);
        std::string_view reply;
        if (!process_.Call(code, sent, callAllowance_, result, reply, error))
            return Fail(error.text, code, output);
        WriteReply(output, code, reply);
        return result;
    }

private:
    // A new process knows no symbols yet; a call other than a new list
    // needs the ones the program last sent.
    bool StartProcess(std::int32_t code, nvx::ProcessError& error)
    {
        if (!process_.Start(command_, startAllowance_, error, {chainEntry_})) return false;
        if (process_.Version() == 1 && !noticed_) {
            std::fprintf(stderr, "bridge: %s\n", nvx::Version1Notice);
            noticed_ = true;
        }
        if (!listed_ || code == RequestSymbolList) return true;
        std::int32_t ignored = 0;
        std::string_view reply;
        return process_.Call(RequestSymbolList, list_, callAllowance_, ignored, reply, error);
    }

    // Said once on standard error: the program itself shows no messages,
    // and the same failure on every call would bury everything else.
    std::int32_t Fail(const std::string& why, std::int32_t code, char* output)
    {
        if (!said_) {
            std::fprintf(stderr, "bridge: %s\n", why.c_str());
            said_ = true;
        }
        WriteReply(output, code, why);
        return 1;
    }

    std::string failure_;  // when set, every call fails with it
    std::string command_;
    std::string chainEntry_;  // NVX_BRIDGE_CHAIN for the process: ours, this bridge added
    Allowance callAllowance_{};
    Allowance startAllowance_{};
    nvx::ProviderProcess process_;
    std::string list_;  // the last list the program refreshed
    bool listed_ = false;
    bool said_ = false;
    bool noticed_ = false;
};

}  // namespace
}  // namespace nvx

NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output)
{
    // Nothing may escape into a caller that knows no exceptions.
    try {
        static nvx::Bridge bridge;
        return bridge.Forward(code, input, output);
    } catch (const std::exception& problem) {
        std::snprintf(output, nvx::ReplyLimit(code), "bridge: %s", problem.what());
    } catch (...) {
        std::snprintf(output, nvx::ReplyLimit(code), "bridge: unexpected failure");
    }
    return 1;
}
