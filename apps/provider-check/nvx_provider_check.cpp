// nvx-provider-check: tells a provider's author whether a quote provider
// library, or a provider process, keeps the contract that the TNalvex client
// relies on.
//
//   nvx-provider-check [OPTIONS] PROVIDER_FILE
//   nvx-provider-check [OPTIONS] --command CMD
//
// Every case runs in a process of its own. With a library, a case that calls
// the provider runs twice: once with output buffers of exactly the
// contract's sizes ending at a no-access page, once with them starting right
// after one, canary bytes after them (Session.h). Inputs are read-only and
// followed by a no-access page. With a command, the case's process starts a
// provider process of its own and speaks to it by the process-provider
// protocol; the cases about memory the provider is given do not apply. The
// report is one line per case, starting with PASS, WARN or FAIL, then a
// summary line; it comes only from the case's own process, which must then
// end with status 0.
//
// Exit status: 0 when no case failed, 1 when one did, 2 when the file is not
// a regular file, cannot be loaded or has no entry, when the provider process
// cannot be started, refuses or greets wrongly, when the JUnit file cannot be
// written, or when the command line is wrong; 3 when the checker itself
// cannot run a case.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CheckPlatform.h"
#include "ProcessProtocol.h"
#include "ProviderLibrary.h"
#include "Session.h"
#include "StandardOutput.h"
#include "Tnalvex.h"

namespace {

using nvx::ReplyLimit;

const char Usage[] =
    "usage: nvx-provider-check [--symbols LIST] [--timeout SECONDS] [--calls N]\n"
    "                          [--junit FILE] [--case NAME] PROVIDER_FILE | --command CMD\n"
    "       nvx-provider-check [--command CMD] --list | --help | --version\n";

constexpr long MaxCalls = 100000000;

// With a command, the case's own process ends the provider process at the
// case's deadline and reports how the call in progress ended. It is given
// this much longer before it is killed itself: to end the provider process
// (ProviderProcess::EndGrace; a Windows process is waited for up to 5 s) and
// to report.
constexpr int ProcessEndingSeconds = 10;

struct Options {
    std::vector<std::string> symbols{"IBM", "CSCO", "INTC", "BRCM", "BORL"};
    int timeoutSeconds = 5;
    long calls = 10000;
    std::string file;
    std::string command;
    std::string junit;
    std::string onlyCase;
    bool list = false;
};

Options options;

// --- A case's verdict, in its own process ------------------------------------

struct Verdict {
    enum Level { Pass, Warn, Fail } level = Pass;
    std::string text;  // what was seen, for anything but a pass; else extra information

    // Keeps the first report of the worst level seen.
    void Set(Level worse, const std::string& seen)
    {
        if (worse < level || (worse == level && !text.empty())) return;
        level = worse;
        text = seen;
    }
};

const char* LevelWord(Verdict::Level level)
{
    return level == Verdict::Pass ? "PASS" : level == Verdict::Warn ? "WARN" : "FAIL";
}

// This case process's verdict, which EndCase reports too.
Verdict caseVerdict;

void Report(const char* level, const std::string& text)
{
    std::string line = std::string(level) + "\t" + text;
    WriteReport(line.data(), line.size());
}

std::string ListOf(const std::vector<std::string>& symbols)
{
    std::string list;
    for (const std::string& symbol : symbols) list += symbol + "+";
    return list;
}

// 300 symbols of 10 characters, nvx::ListTextLimit characters in all. A
// symbol may hold "+" (the client keeps "A+B" as one), so a third are plain,
// a third hold "+" between digits and a third are nothing but "+": the text
// splits into far more than 300 pieces, empty ones included.
std::string FullList()
{
    std::string list;
    char symbol[16];
    for (int i = 0; i < MaxSymbols; ++i) {
        if (i % 3 == 0) std::snprintf(symbol, sizeof symbol, "Q%09d", i);
        if (i % 3 == 1) std::snprintf(symbol, sizeof symbol, "%04d+%05d", i, i);
        if (i % 3 == 2) std::snprintf(symbol, sizeof symbol, "++++++++++");
        list += std::string(symbol) + "+";
    }
    return list;
}

std::string UnlistedSymbol()
{
    for (int i = 0;; ++i) {
        std::string symbol = "UNLISTED" + std::to_string(i);
        if (std::find(options.symbols.begin(), options.symbols.end(), symbol) ==
            options.symbols.end())
            return symbol;
    }
}

// The client reads the reply with this same function; "inf" and "nan" read
// as numbers there, but are no decimal value.
bool StartsWithDecimalNumber(const std::string& text)
{
    std::size_t used = 0;
    double value = nvx::ParseQuoteNumber(text.data(), text.size(), &used);
    return used > 0 && !std::isnan(value) && text.find_first_of("0123456789") < used;
}

// Fails the verdict when the reply has no terminator within its limit.
bool Terminated(const Reply& reply, std::int32_t code, const std::string& input, Verdict& verdict)
{
    if (reply.terminated) return true;
    std::size_t limit = ReplyLimit(code);
    verdict.Set(Verdict::Fail, Describe(code, input) + ": no terminator within the " +
                                   std::to_string(limit) + "-byte reply limit; end the reply " +
                                   "with a NUL within " + std::to_string(limit) + " bytes");
    return false;
}

// A call that only has to return and stay within its limit.
void Survives(Session& session, std::int32_t code, const std::string& input, Verdict& verdict)
{
    Terminated(session.Call(code, input), code, input, verdict);
}

void QuoteEach(Session& session, Verdict& verdict)
{
    for (const std::string& symbol : options.symbols) {
        Reply reply = session.Call(RequestQuoteValue, symbol);
        if (!Terminated(reply, RequestQuoteValue, symbol, verdict)) return;
        if (!StartsWithDecimalNumber(reply.text)) {
            verdict.Set(Verdict::Fail, Describe(RequestQuoteValue, symbol) + ": the reply " +
                                           Shown(reply.text) +
                                           " does not start with a decimal number; start a " +
                                           "listed symbol's reply with its value, e.g. \"12.50\"");
            return;
        }
        if (reply.result != 0)
            verdict.Set(Verdict::Warn, Describe(RequestQuoteValue, symbol) + " returned " +
                                           std::to_string(reply.result) +
                                           "; the client keeps the reply of a non-zero result as " +
                                           "its status message");
    }
}

// The client reads a reply after the call, as long as it likes: a provider
// that goes on writing into it (a feed's thread keeping the last buffer) is
// read differently a moment later.
void ReplyKept(Session& session, Verdict& verdict)
{
    const int laterMilliseconds = 100;
    std::string list = ListOf(options.symbols);
    const struct {
        std::int32_t code;
        const std::string& input;
    } calls[] = {{RequestSymbolList, list}, {RequestQuoteValue, options.symbols[0]}};
    for (const auto& call : calls) {
        Reply reply = session.Call(call.code, call.input);
        if (!Terminated(reply, call.code, call.input, verdict)) return;
        std::string before = session.LastReplyBytes();
        SleepMilliseconds(laterMilliseconds);
        std::string after = session.LastReplyBytes();
        if (before == after) continue;
        std::size_t byte = 0;
        while (before[byte] == after[byte]) ++byte;
        auto text = [](const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); };
        verdict.Set(
            Verdict::Fail,
            Describe(call.code, call.input) + ": the reply changed after the call returned (byte " +
                std::to_string(byte) + "): " + Shown(text(before)) + " read " + Shown(text(after)) +
                " " + std::to_string(laterMilliseconds) +
                " ms later; finish the reply before returning and write " + "no more into it");
        return;
    }
}

void Stress(Session& session, Verdict& verdict)
{
    std::string list = ListOf(options.symbols);
    std::vector<std::string> reversed(options.symbols.rbegin(), options.symbols.rend());
    std::string otherList = ListOf(reversed);
    std::vector<double> nanoseconds;
    nanoseconds.reserve(static_cast<std::size_t>(options.calls));
    for (long call = 0; call < options.calls; ++call) {
        bool refresh = call % 11 == 0;
        std::int32_t code = refresh ? RequestSymbolList : RequestQuoteValue;
        const std::string& input =
            refresh ? (call % 22 == 0 ? list : otherList)
                    : options.symbols[static_cast<std::size_t>(call) % options.symbols.size()];
        Reply reply = session.Call(code, input);
        nanoseconds.push_back(session.LastCallNanoseconds());
        if (!Terminated(reply, code, input, verdict)) return;
    }
    std::sort(nanoseconds.begin(), nanoseconds.end());
    auto at = [&](double fraction) {
        return static_cast<long long>(
            nanoseconds[static_cast<std::size_t>(fraction * (nanoseconds.size() - 1))]);
    };
    verdict.Set(Verdict::Pass, std::to_string(options.calls) + " calls; one call: median " +
                                   std::to_string(at(0.5)) + " ns, 99th percentile " +
                                   std::to_string(at(0.99)) + " ns");
}

// --- The cases --------------------------------------------------------------

const std::int32_t OtherCodes[] = {0, 3, -1, 2147483647};

// What a case needs beyond a provider that answers calls. A provider
// process is given no memory: its reply is a line, which the checker reads
// into memory of its own, and no calling convention stands between them.
enum class Needs { Calls, Library, CheckedConvention };

struct Case {
    const char* name;
    int runs;  // each run in a process of its own, in every layout
    void (*body)(Session&, int run, Verdict&);
    Needs needs = Needs::Calls;
};

const Case cases[] = {
    {"entry", 1, [](Session&, int, Verdict&) {}},
    {"empty list", 1, [](Session& s, int, Verdict& v) { Survives(s, RequestSymbolList, "", v); }},
    {"symbol list", 1,
     [](Session& s, int, Verdict& v) {
         Survives(s, RequestSymbolList, ListOf(options.symbols), v);
     }},
    {"full list", 1,
     [](Session& s, int, Verdict& v) { Survives(s, RequestSymbolList, FullList(), v); }},
    {"quotes", 1,
     [](Session& s, int, Verdict& v) {
         if (Terminated(s.Call(RequestSymbolList, ListOf(options.symbols)), RequestSymbolList,
                        ListOf(options.symbols), v))
             QuoteEach(s, v);
     }},
    {"quote before any list", 1,
     [](Session& s, int, Verdict& v) { Survives(s, RequestQuoteValue, options.symbols[0], v); }},
    {"unlisted symbol", 1,
     [](Session& s, int, Verdict& v) {
         Survives(s, RequestSymbolList, ListOf(options.symbols), v);
         Survives(s, RequestQuoteValue, UnlistedSymbol(), v);
     }},
    {"empty and 10-character symbols", 1,
     [](Session& s, int, Verdict& v) {
         Survives(s, RequestSymbolList, ListOf(options.symbols), v);
         Survives(s, RequestQuoteValue, "", v);
         Survives(s, RequestQuoteValue, "ABCDEFGHIJ", v);
     }},
    {"other codes", 4,
     [](Session& s, int run, Verdict& v) {
         Survives(s, RequestSymbolList, ListOf(options.symbols), v);
         Survives(s, OtherCodes[run], options.symbols[0], v);
     }},
    {"reply kept after return", 1, [](Session& s, int, Verdict& v) { ReplyKept(s, v); },
     Needs::Library},
    {"calling convention", 1,
     [](Session& s, int, Verdict& v) {
         // One call says it; a call that other cases already check keeps
         // their faults out of this one.
         s.Call(RequestSymbolList, ListOf(options.symbols));
         if (s.StackLeft() == 12)
             v.Set(Verdict::Fail,
                   "the entry left its 12 bytes of arguments on the stack: it is cdecl, but the "
                   "client calls it as stdcall; declare it with NVX_PROVIDER_ENTRY "
                   "(ProviderContract.h) and export it through ProviderExport.def");
         else if (s.StackLeft() != 0)
             v.Set(Verdict::Fail, "the stack pointer moved by " + std::to_string(s.StackLeft()) +
                                      " bytes across a call; the entry must take three 4-byte " +
                                      "arguments and remove them itself (stdcall)");
     },
     Needs::CheckedConvention},
    {"stress", 1, [](Session& s, int, Verdict& v) { Stress(s, v); }},
};
constexpr int CaseCount = sizeof cases / sizeof cases[0];
constexpr int EntryCase = 0;

const Layout layouts[] = {Layout::EndsAtNoAccess, Layout::StartsAfterNoAccess};
constexpr int LayoutCount = sizeof layouts / sizeof layouts[0];

bool CheckingAProcess()
{
    return !options.command.empty();
}

// The entry case makes no call, and a provider process is given no buffer:
// one layout is all they need.
int LayoutsOf(int caseIndex)
{
    return caseIndex == EntryCase || CheckingAProcess() ? 1 : LayoutCount;
}

bool Applies(const Case& c)
{
    switch (c.needs) {
        case Needs::Calls:
            return true;
        case Needs::Library:
            return !CheckingAProcess();
        case Needs::CheckedConvention:
            return !CheckingAProcess() && ChecksCallingConvention();
    }
    return false;
}

// What the report names as checked: the file, or the command.
std::string Checked()
{
    return CheckingAProcess() ? options.command : options.file;
}

}  // namespace

std::string Shown(const std::string& text)
{
    std::string shown;
    for (char c : text.substr(0, 40)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    return "\"" + shown + (text.size() > 40 ? "...\"" : "\"");
}

void EndCase(const std::string& failure)
{
    caseVerdict.Set(Verdict::Fail, failure);
    Report(LevelWord(caseVerdict.level), caseVerdict.text);
    EndChild();
}

void RunCaseHere(int caseIndex, int childRun)
{
    PrepareChild();
    if (caseIndex < 0 || caseIndex >= CaseCount || childRun < 0) {
        Report("FAIL", "no such case");
        return;
    }
    int layoutCount = LayoutsOf(caseIndex);
    std::unique_ptr<Session> session;
    if (CheckingAProcess()) {
        std::string failure;
        bool unbound = false;
        session = OpenProcessSession(options.command, options.timeoutSeconds, failure, unbound);
        if (!session) {
            Report(unbound ? "UNBOUND" : "FAIL", failure);
            return;
        }
        if (caseIndex == EntryCase)
            caseVerdict.text = "greeted \"" + std::string(nvx::ProcessGreeting) + "\"";
    } else {
        char reason[256];
        void* library = nvx::LoadLibraryAtPath(options.file.c_str(), reason, sizeof reason);
        SetCallInProgress((std::string("resolving ") + nvx::ProviderEntryName).c_str());
        TProviderEntry* entry =
            library ? nvx::FindProviderEntry(library, reason, sizeof reason) : nullptr;
        if (!entry) {
            Report("UNBOUND", reason);
            return;
        }
        session = OpenLibrarySession(entry, layouts[childRun % layoutCount]);
        if (caseIndex == EntryCase)
            caseVerdict.text = std::string("found as ") + nvx::ProviderEntryName;
    }
    cases[caseIndex].body(*session, childRun / layoutCount, caseVerdict);
    Report(LevelWord(caseVerdict.level), caseVerdict.text);
}

// --- ReportReader -------------------------------------------------------------

ReportReader::ReportReader(unsigned long processId) : tag_(std::to_string(processId) + "\t") {}

bool ReportReader::Take(const char* data, std::size_t size)
{
    // A report line is one write of at most 4096 bytes.
    const std::size_t longestLine = 4096;
    taken_ += size;
    for (const char* at = data; at < data + size; ++at) {
        if (*at == '\n') {
            EndLine();
        } else if (line_.size() < longestLine) {
            line_ += *at;
        } else {
            lineTooLong_ = true;
        }
    }
    return taken_ <= ReportChannelLimit;
}

void ReportReader::EndLine()
{
    std::size_t tab = line_.find('\t', tag_.size());
    if (!reported_ && !lineTooLong_ && line_.compare(0, tag_.size(), tag_) == 0 &&
        tab != std::string::npos) {
        reported_ = true;
        kind_ = line_.substr(tag_.size(), tab - tag_.size());
        text_ = line_.substr(tab + 1);
    }
    line_.clear();
    lineTooLong_ = false;
}

namespace {

// --- The checker's side -----------------------------------------------------

struct Line {
    Verdict::Level level;
    std::string text;
    bool unbound = false;
};

Line Judge(const ChildOutcome& child)
{
    bool fault = child.reported && child.kind == "FAULT";
    switch (child.how) {
        case ChildOutcome::TimedOut:
            return {Verdict::Fail, "no answer in " + std::to_string(options.timeoutSeconds) +
                                       " s; every call must return"};
        case ChildOutcome::Flooded:
            return {Verdict::Fail,
                    "wrote more than " +
                        std::to_string(ReportReader::ReportChannelLimit / (1 << 20)) +
                        " MiB into the checker's report channel, a descriptor it was never " +
                        "given; write only into what the provider opened itself"};
        case ChildOutcome::Crashed:
            if (fault) return {Verdict::Fail, child.text + " [" + child.crashName + "]"};
            return {Verdict::Fail, "crashed with " + child.crashName};
        case ChildOutcome::Exited:
            break;
    }
    if (child.exitStatus != 0 || !child.reported || fault)
        return {Verdict::Fail, "the process exited with status " +
                                   std::to_string(child.exitStatus) +
                                   (fault ? " after: " + child.text : " during a call") +
                                   "; a provider must return from every call"};
    if (child.kind == "UNBOUND") return {Verdict::Fail, child.text, true};
    if (child.kind == "PASS") return {Verdict::Pass, child.text};
    if (child.kind == "WARN") return {Verdict::Warn, child.text};
    return {Verdict::Fail, child.text};
}

// The run that went worst stands for the case, and the first failing one
// ends it; a failing run of a case with several names the request code it
// made.
Line RunCase(int caseIndex, int argc, char** argv)
{
    Line worst{Verdict::Pass, ""};
    int layoutCount = LayoutsOf(caseIndex);
    int timeoutSeconds = options.timeoutSeconds + (CheckingAProcess() ? ProcessEndingSeconds : 0);
    for (int childRun = 0; childRun < cases[caseIndex].runs * layoutCount; ++childRun) {
        Line line = Judge(RunInChild(caseIndex, childRun, timeoutSeconds, argc, argv));
        int run = childRun / layoutCount;
        if (cases[caseIndex].runs > 1 && line.level != Verdict::Pass &&
            line.text.compare(0, 5, "code ") != 0)
            line.text = "code " + std::to_string(OtherCodes[run]) + ": " + line.text;
        if (childRun == 0 || line.level > worst.level) worst = line;
        if (worst.level == Verdict::Fail) break;
    }
    return worst;
}

// --- JUnit XML ----------------------------------------------------------------

struct Reported {
    const char* name;
    Line line;
    double seconds;
};

// The length of the valid UTF-8 sequence at `text`, 0 when there is none or
// it is a character XML does not allow.
std::size_t XmlCharacterLength(const unsigned char* text, std::size_t left)
{
    unsigned char lead = text[0];
    if (lead < 0x80) return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r';
    std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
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
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", bytes[i]);
            xml += escaped;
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

// One test suite named after the provider's file (or command), one test case per report
// line: a FAIL has a failure with the line's message; a WARN passes, its
// message in system-out, as a pass's information is. Until the check has
// finished, the file says so as an error, so that a checker that is killed
// or stopped leaves no report that reads as a success.
bool WriteJunit(const std::vector<Reported>& lines, bool finished)
{
    int failures = 0;
    double seconds = 0;
    for (const Reported& reported : lines) {
        failures += reported.line.level == Verdict::Fail;
        seconds += reported.seconds;
    }
    std::string counts = " tests=\"" + std::to_string(lines.size() + !finished) + "\" failures=\"" +
                         std::to_string(failures) + "\" errors=\"" + std::to_string(!finished) +
                         "\"";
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
    if (file && std::fclose(file) != 0) written = false;
    if (!written)
        std::fprintf(stderr, "nvx-provider-check: cannot write %s: %s\n", options.junit.c_str(),
                     std::strerror(errno));
    return written;
}

// --- The command line -----------------------------------------------------------

bool ParseSymbols(const std::string& list, std::vector<std::string>& symbols)
{
    symbols.clear();
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        std::string symbol = list.substr(start, comma == std::string::npos ? comma : comma - start);
        if (symbol.empty() || symbol.size() > SymbolChars || symbol.find('+') != std::string::npos)
            return false;
        symbols.push_back(symbol);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return symbols.size() <= MaxSymbols;
}

int CaseNamed(const std::string& name)
{
    for (int i = 0; i < CaseCount; ++i)
        if (Applies(cases[i]) && name == cases[i].name) return i;
    return -1;
}

enum class Parsed { Run, Done, Wrong };

Parsed ParseOptions(int argc, char** argv)
{
    CLI::App app{
        "Checks that a quote provider library, or a provider process, keeps the contract of "
        "the TNalvex client: each case in a process of its own, a library against buffers of "
        "exactly the contract's sizes, a provider process started afresh for every case.",
        "nvx-provider-check"};
    // A path such as /tmp/x/Nalvex2.dll is a file under Wine too, not a Windows-style option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("nvx-provider-check ") + NVX_VERSION);
    std::string symbols;
    app.add_option("--symbols", symbols,
                   "The symbols to list and quote, comma-separated: 1 to " +
                       std::to_string(MaxSymbols) + " symbols of 1 to " +
                       std::to_string(SymbolChars) + " characters, without '+' (default " +
                       "IBM,CSCO,INTC,BRCM,BORL)")
        ->type_name("LIST")
        ->check(
            [](const std::string& text) {
                std::vector<std::string> parsed;
                if (ParseSymbols(text, parsed)) return std::string();
                return "takes 1 to " + std::to_string(MaxSymbols) +
                       " comma-separated symbols of 1 to " + std::to_string(SymbolChars) +
                       " characters, without '+'";
            },
            "", "");
    app.add_option("--timeout", options.timeoutSeconds,
                   "Seconds each run of a case may take, 1 to 86400 (default 5)")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 86400));
    app.add_option(
           "--calls", options.calls,
           "Calls the stress case makes, 1 to " + std::to_string(MaxCalls) + " (default 10000)")
        ->type_name("N")
        ->check(CLI::Range(1L, MaxCalls));
    app.add_option("--junit", options.junit,
                   "Also write the report to FILE as JUnit XML, one test case per case")
        ->type_name("FILE");
    app.add_option("--case", options.onlyCase, "Run only the case NAME (see --list)")
        ->type_name("NAME");
    app.add_flag("--list", options.list,
                 "Print the names of the cases that apply (to a provider process with "
                 "--command), one a line, and exit");
    app.add_option("--command", options.command,
                   "Check the provider process that the command line CMD starts (run by "
                   "/bin/sh -c on POSIX, as a command line on Windows), by the process-provider "
                   "protocol, instead of a library")
        ->type_name("CMD");
    app.add_option("PROVIDER_FILE", options.file,
                   "The provider library to check: exactly this file, a bare name meaning the "
                   "one in the current directory")
        ->type_name("");
    app.footer(
        "Exit status: 0 when no case failed, 1 when one did, 2 when the file is not a regular "
        "file, cannot be loaded or has no entry, when the provider process cannot be started, "
        "refuses or greets wrongly, when the report or the JUnit file cannot be written, or when "
        "the command line is wrong; 3 when the checker itself cannot run a case.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return Parsed::Done;
    } catch (const CLI::CallForVersion&) {
        std::printf("nvx-provider-check %s\n", NVX_VERSION);
        return Parsed::Done;
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "nvx-provider-check: %s\n", error.what());
        return Parsed::Wrong;
    }
    if (!symbols.empty()) ParseSymbols(symbols, options.symbols);
    // Which cases there are depends on --command, wherever it stands.
    bool commandGiven = app.count("--command") > 0;
    if (commandGiven && options.command.empty()) {
        std::fprintf(stderr, "nvx-provider-check: --command: the command line is empty\n");
        return Parsed::Wrong;
    }
    if (!options.onlyCase.empty() && CaseNamed(options.onlyCase) < 0) {
        std::fprintf(stderr, "nvx-provider-check: --case: no case '%s'%s; --list names them\n",
                     options.onlyCase.c_str(), commandGiven ? " for a provider process" : "");
        return Parsed::Wrong;
    }
    if (options.list) {
        for (const Case& c : cases)
            if (Applies(c)) std::printf("%s\n", c.name);
        return Parsed::Done;
    }
    if (!options.file.empty() && commandGiven) {
        std::fprintf(stderr, "nvx-provider-check: give PROVIDER_FILE or --command, not both\n");
        return Parsed::Wrong;
    }
    if (options.file.empty() && !commandGiven) {
        std::fprintf(stderr, "nvx-provider-check: no PROVIDER_FILE or --command given\n");
        return Parsed::Wrong;
    }
    return Parsed::Run;
}

}  // namespace

int main(int argc, char** argv)
{
    int childCase = 0, childRun = 0;
    bool child = IsCaseChild(argc, argv, childCase, childRun);
    Parsed parsed = ParseOptions(argc, argv);
    if (parsed == Parsed::Done) return nvx::FinishStandardOutput("nvx-provider-check") ? 0 : 2;
    if (parsed == Parsed::Wrong) {
        std::fputs(Usage, stderr);
        return 2;
    }
    if (child) {
        RunCaseHere(childCase, childRun);
        EndChild();
    }

    // A FIFO would block the loader's open, a device would be read as a
    // library: neither is opened.
    std::string notRegular = CheckingAProcess() ? "" : NotARegularFile(options.file.c_str());
    if (!notRegular.empty()) {
        std::fprintf(stderr, "nvx-provider-check: %s: not a regular file but %s\n",
                     options.file.c_str(), notRegular.c_str());
        return 2;
    }
    // Found out now rather than after every case has run.
    if (!options.junit.empty() && !WriteJunit({}, false)) return 2;

    if (CheckingAProcess())
        std::printf("nvx-provider-check: provider process: %s\n", options.command.c_str());
    else
        std::printf("nvx-provider-check: %s\n", options.file.c_str());
    const char* nothingElse = CheckingAProcess()
                                  ? "checked nothing else: the provider process did not greet"
                                  : "checked nothing else: the entry could not be bound";
    std::vector<Reported> lines;
    int counts[3] = {0, 0, 0};
    int status = 0;
    int only = options.onlyCase.empty() ? -1 : CaseNamed(options.onlyCase);
    for (int caseIndex = 0; caseIndex < CaseCount; ++caseIndex) {
        if (!Applies(cases[caseIndex]) || (only >= 0 && caseIndex != only)) continue;
        auto start = std::chrono::steady_clock::now();
        Line line = RunCase(caseIndex, argc, argv);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        lines.push_back(Reported{cases[caseIndex].name, line, took.count()});
        ++counts[line.level];
        // A pass's text is information; anything else's is what was seen.
        const char* format = line.text.empty()             ? "%s %s\n"
                             : line.level == Verdict::Pass ? "%s %s (%s)\n"
                                                           : "%s %s: %s\n";
        std::printf(format, LevelWord(line.level), cases[caseIndex].name, line.text.c_str());
        std::fflush(stdout);

        if (line.unbound) {
            std::printf("%s\n", nothingElse);
            if (CheckingAProcess())
                std::fprintf(stderr, "nvx-provider-check: %s\n", line.text.c_str());
            else
                std::fprintf(stderr, "nvx-provider-check: %s: %s\n", options.file.c_str(),
                             line.text.c_str());
            status = 2;
            break;
        }
        if (caseIndex == EntryCase && line.level == Verdict::Fail) {
            std::printf("%s\n", nothingElse);
            status = 1;
            break;
        }
    }
    if (status == 0) {
        std::printf("%d %s: %d passed, %d with warnings, %d failed\n",
                    static_cast<int>(lines.size()), lines.size() == 1 ? "case" : "cases",
                    counts[Verdict::Pass], counts[Verdict::Warn], counts[Verdict::Fail]);
        status = counts[Verdict::Fail] > 0 ? 1 : 0;
    }
    // A report that did not reach its reader is no verdict.
    bool reported = nvx::FinishStandardOutput("nvx-provider-check");
    if (!options.junit.empty() && !WriteJunit(lines, true)) return 2;
    return reported ? status : 2;
}
