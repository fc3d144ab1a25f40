// nvx-provider-host: serves one provider library to another process by the
// process-provider protocol (ProcessProtocol.h), so that the library runs
// with its own bitness, on its own system, and crashes alone.
#include <cstdio>
#include <cstring>
#include <string>

#include "HostPlatform.h"
#include "ProcessProtocol.h"
#include "ProviderContract.h"
#include "ProviderLibrary.h"
#include "StandardOutput.h"

namespace nvx {

namespace {

const char Usage[] =
    "usage: nvx-provider-host [--protocol VERSION] PROVIDER_FILE\n"
    "Serves the quote provider library PROVIDER_FILE, loaded from exactly that path,\n"
    "on standard input and output by the process-provider protocol, version 2: it\n"
    "greets with \"NVX provider 2\", then answers each request line ID CODE \"INPUT\"\n"
    "with one line ID RESULT \"REPLY\", until its input ends. What the provider prints\n"
    "goes to standard error.\n"
    "\n"
    "  --protocol 1  speak version 1 instead, to a caller that knows no other:\n"
    "                lines CODE \"INPUT\" and RESULT \"REPLY\", without ids\n"
    "  --help        show this text and exit\n"
    "  --version     show the version and exit\n";

// The provider writes into far more room than the contract gives it, and
// reads an input with room after it; the reply sent back keeps within the
// contract's limit.
constexpr std::size_t ProviderBufferSize = 64 * 1024;
// The extra byte is for the terminator that Answer puts after the input.
char providerInput[nvx::MaxLineBytes + 1];
char providerReply[ProviderBufferSize];

constexpr std::size_t ReadChunk = 64 * 1024;

bool Send(std::string_view line)
{
    return WriteReplies(line.data(), line.size());
}

std::string TooLong()
{
    return "nvx-provider-host: the request line is longer than " +
           std::to_string(nvx::MaxLineBytes) + " bytes";
}

// The reply line, with the request's id in version 2: put together in
// `plain` when it needs no escape, as nearly every reply, else in `out`.
class ReplyLine {
public:
    explicit ReplyLine(int version) : version_(version) {}

    // The view returned points into plain_ or out_, so it holds until the next Make. Serve sends
    // one reply before it asks for another.
    std::string_view Make(std::string_view id, std::int32_t result, std::string_view text)
    {
        // Version 1 lines carry no ids, so both writers below are given an empty one.
        if (version_ == 1) id = {};
        if (char* end = nvx::PutPlainLine(plain_, sizeof plain_, id, result, text))
            return std::string_view(plain_, static_cast<std::size_t>(end - plain_));
        out_.clear();
        nvx::AppendIdentified(out_, id, result, text);
        return out_;
    }

private:
    int version_;
    char plain_[nvx::PlainLineRoom];
    std::string out_;
};

// Turns one request line into one reply line. A line that is too long or cannot be parsed gets
// result 1 and a message, and the provider is not called for it.
std::string_view Answer(TProviderEntry* entry, int version, std::string_view line,
                        std::string& unescaped, ReplyLine& reply)
{
    std::int32_t code = 0;
    // An over-long line is refused before any parsing, so its reply goes out with this id.
    std::string_view id = nvx::UnreadableId;
    std::string_view input;
    if (line.size() > nvx::MaxLineBytes) return reply.Make(id, 1, TooLong());
    // The quick parse comes first. The full parsers, which can unescape into `unescaped` and say
    // what is wrong, run when it declines the line.
    if (!nvx::ParsePlainLine(line, version, id, code, input)) {
        std::string problem;
        bool parsed = version == 1
                          ? nvx::ParseNumberAndTextLine(line, code, input, unescaped, problem)
                          : nvx::ParseIdentifiedLine(line, id, code, input, unescaped, problem);
        if (!parsed) return reply.Make(id, 1, "nvx-provider-host: bad request line: " + problem);
    }
    // `input` is a view without a terminator of its own, so the provider gets a terminated copy in
    // a buffer it may also write to.
    std::memcpy(providerInput, input.data(), input.size());
    providerInput[input.size()] = '\0';
    std::int32_t result = entry(code, providerInput, providerReply);
    std::size_t limit = nvx::ReplyLimit(code);
    // The terminator is sought within the limit for this code and no further. A reply without one
    // there is cut to limit - 1 bytes: were the limit 256, the first 255 bytes would be sent.
    const void* end = std::memchr(providerReply, '\0', limit);
    std::size_t length = end ? static_cast<const char*>(end) - providerReply : limit - 1;
    return reply.Make(id, result, std::string_view(providerReply, length));
}

// Answers requests strictly one after another and returns the exit code: 0 when the input ends, 1
// when reading or sending fails.
int Serve(TProviderEntry* entry, int version)
{
    nvx::LineReader lines(nvx::MaxLineBytes);
    std::string unescaped;
    ReplyLine reply(version);
    // Set while the rest of an over-long line is read and dropped.
    bool dropping = false;
    for (;;) {
        std::string_view line;
        // One read may bring several lines. They are answered from the buffer, and the next read
        // waits until no whole line is left in it.
        while (!lines.Next(line)) {
            if (lines.Overlong()) {
                // Throwing the buffered part away keeps memory bounded however long the line is.
                // `dropping` stays set until Next yields the tail of that line, which then gets
                // one refusal instead of being parsed as a request.
                lines.Clear();
                dropping = true;
            }
            long count = ReadRequests(lines.Space(ReadChunk), ReadChunk);
            if (count == 0) return 0;
            if (count < 0) {
                std::fprintf(stderr, "nvx-provider-host: cannot read the requests\n");
                return 1;
            }
            lines.Added(static_cast<std::size_t>(count));
        }
        std::string_view answer;
        if (dropping) {
            // Its id went with the rest of it.
            answer = reply.Make(nvx::UnreadableId, 1, TooLong());
            dropping = false;
        } else {
            answer = Answer(entry, version, line, unescaped, reply);
        }
        // The caller is gone.
        if (!Send(answer)) return 1;
    }
}

}  // namespace

// Returns 2 for wrong arguments, 1 for a failure and otherwise what Serve returns. The order
// matters: arguments, then the channel, then the library, and the greeting once the entry point is
// known.
int RunHost(int argc, char** argv)
{
    // Both options count when they are the sole argument; with anything after them they are
    // refused below. They print before the channel is taken, while standard output is still the
    // real one.
    std::string argument = argc == 2 ? argv[1] : "";
    if (argument == "--help") {
        std::fputs(Usage, stdout);
        return nvx::FinishStandardOutput("nvx-provider-host") ? 0 : 1;
    }
    if (argument == "--version") {
        std::printf("nvx-provider-host %s\n", NVX_VERSION);
        return nvx::FinishStandardOutput("nvx-provider-host") ? 0 : 1;
    }
    int version = nvx::NewestProtocol;
    int first = 1;
    if (argc > 1 && std::string(argv[1]) == "--protocol") {
        std::string given = argc > 2 ? argv[2] : "";
        if (given != "1" && given != "2") {
            std::fprintf(stderr, "nvx-provider-host: --protocol: give 1 or 2, not '%s'\n",
                         given.c_str());
            std::fputs(Usage, stderr);
            return 2;
        }
        // `given` is exactly "1" or "2" here, so subtracting '0' yields the number 1 or 2.
        version = given[0] - '0';
        first = 3;
    }
    argument = argc > first ? argv[first] : "";
    // `first` is the index of PROVIDER_FILE: 1, or 3 after "--protocol N". It must be the last
    // argument, so for "a.so b" the message names b.
    if (argc != first + 1 || argument.empty() || argument[0] == '-') {
        if (argc <= first)
            std::fprintf(stderr, "nvx-provider-host: no PROVIDER_FILE given\n");
        else
            std::fprintf(stderr, "nvx-provider-host: unexpected argument '%s'\n",
                         argc == first + 1 ? argv[first] : argv[first + 1]);
        std::fputs(Usage, stderr);
        return 2;
    }

    // Done before the library is loaded, because its start-up code may already print. From here
    // on, stdout leads to standard error and Send is the way to the caller.
    Status channel = TakeProtocolChannel();
    if (!channel.ok()) {
        std::fprintf(stderr, "nvx-provider-host: %s\n", channel.reason().c_str());
        return 1;
    }
    std::string path = LoaderPath(argv[first]);
    char error[512];
    void* library = nvx::LoadLibraryAtPath(path.c_str(), error, sizeof error);
    TProviderEntry* entry =
        library ? nvx::FindProviderEntry(library, error, sizeof error) : nullptr;
    // `error` holds the message of whichever step failed, loading or finding the entry. The caller
    // receives the refusal on the channel in place of the greeting.
    if (!entry) {
        std::string refusal;
        nvx::AppendRefusal(
            refusal, version,
            std::string("nvx-provider-host: cannot use ") + argv[first] + ": " + error);
        Send(refusal);
        return 1;
    }
    if (!Send(nvx::Greeting(version) + "\n")) return 1;
    return Serve(entry, version);
}

}  // namespace nvx

int main(int argc, char** argv)
{
    return nvx::RunHost(argc, argv);
}
