// nvx-provider-check: tells a provider's author whether a quote provider
// library keeps the contract that the TNalvex client relies on.
//
//   nvx-provider-check [--symbols LIST] [--timeout SECONDS] [--calls N] PROVIDER_FILE
//
// Every case runs in a child process of its own, against output buffers of
// exactly the contract's sizes and read-only inputs, each followed by a
// no-access page, so that an overrun faults at the byte that broke the limit
// and the fault's address says which limit it was. The report is one line
// per case, starting with PASS, WARN or FAIL, then a summary line.
//
// Exit status: 0 when no case failed, 1 when one did, 2 when the file cannot
// be loaded, has no entry, or the command line is wrong.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CheckPlatform.h"
#include "ProviderLibrary.h"
#include "Tnalvex.h"

namespace {

using nvx::ReplyLimit;

const char Usage[] =
    "usage: nvx-provider-check [--symbols LIST] [--timeout SECONDS] [--calls N] PROVIDER_FILE\n";

// Parent and child both fill this from the same arguments, so the child sees the symbols, call
// count and file that the parent was given.
struct Options {
    std::vector<std::string> symbols{"IBM", "CSCO", "INTC", "BRCM", "BORL"};
    int timeoutSeconds = 5;
    long calls = 10000;
    std::string file;
};

Options options;

// --- Guarded buffers and the fault they tell apart -------------------------

struct Region {
    std::uintptr_t begin;  // the buffer or the input text, terminator included
    std::uintptr_t end;
    std::uintptr_t guardEnd;  // the no-access page runs from end to here
    bool input;
};

// Fixed, so that the fault handler reads it without allocating.
constexpr int MaxRegions = 1024;
// Filled by Session: two entries for the reply buffers, then one for each distinct input text.
Region regions[MaxRegions];
int regionCount = 0;

// What the call in progress is, for the fault handler.
char callInProgress[160] = "loading the library";

// A region that no longer fits is dropped, and a fault there is then reported by its bare address.
// For the input "IBM" the size is 4, terminator included, and the guard page starts at byte 4.
void AddRegion(const char* begin, std::size_t size, bool input)
{
    if (regionCount == MaxRegions) return;
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(begin);
    regions[regionCount++] = Region{start, start + size, start + size + PageSize(), input};
}

// Formatting that is safe inside a fault handler: no allocation, no locale.
struct Text {
    // Writing stops one byte before end, so text that is too long is cut but stays terminated.
    char* at;
    char* end;
    Text& operator<<(const char* text)
    {
        while (*text && at + 1 < end) *at++ = *text++;
        *at = '\0';
        return *this;
    }
    Text& operator<<(unsigned long long number)
    {
        char digits[24];
        int count = 0;
        // Digits come out lowest first and are copied in reverse below. The loop body runs at
        // least once, so zero prints as "0".
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number);
        while (count > 0 && at + 1 < end) *at++ = digits[--count];
        *at = '\0';
        return *this;
    }
    Text& Hex(std::uintptr_t number)
    {
        char digits[2 + 2 * sizeof number + 1] = "0x";
        // Two digits per byte with leading zeros kept: 8 digits in a 32-bit build, 16 in a 64-bit
        // one.
        int count = 2 * sizeof number;
        for (int i = 0; i < count; ++i)
            digits[2 + i] = "0123456789abcdef"[(number >> (4 * (count - 1 - i))) & 15];
        digits[2 + count] = '\0';
        return *this << digits;
    }
};

}  // namespace

// Runs in the faulting child, called by OnFault. access is 0 for a read, 1 for a write, -1 for
// another kind of access and -2 for a fault without an address. The FAULT word and the tab are
// what Judge splits off.
void DescribeFault(std::uintptr_t address, int access, char* buffer, std::size_t size)
{
    Text text{buffer, buffer + size};
    text << "FAULT\t" << callInProgress << ": ";
    if (access == -2) {
        text << "crashed";
        return;
    }
    for (int i = 0; i < regionCount; ++i) {
        const Region& region = regions[i];
        // This wraps around for an address below the region, but it is used only in the branches
        // where the address is at or after begin.
        unsigned long long byte = address - region.begin;
        // Reads inside the input are allowed by its protection, so only other accesses can mean an
        // attempted change.
        if (region.input && address >= region.begin && address < region.end && access != 0) {
            text << "wrote into its input (byte " << byte
                 << "); the input is read-only: copy it before changing it";
            return;
        }
        // From here on only the region's own guard page counts. A read of byte 4 of "IBM" lands
        // there and is reported as after the terminator at byte 3.
        if (address < region.end || address >= region.guardEnd) continue;
        if (region.input) {
            text << "read past the end of its input (byte " << byte
                 << ", after the terminator at byte "
                 << static_cast<unsigned long long>(region.end - region.begin - 1)
                 << "); stop reading at the terminator";
        } else {
            unsigned long long limit = region.end - region.begin;
            text << (access == 0   ? "read"
                     : access == 1 ? "wrote"
                                   : "touched")
                 << " past the " << limit << "-byte reply limit (byte " << byte
                 << "); keep the reply within " << limit << " bytes, terminator included";
        }
        return;
    }
    // The address belongs to no known region, for example a null pointer inside the provider.
    text << "crashed at address ";
    text.Hex(address);
}

namespace {

// --- Calls into the provider, inside a case's child ------------------------

struct Verdict {
    // The order is relied on: Set and RunCase compare levels with < and >, and main uses them as
    // indexes into its counters.
    enum Level { Pass, Warn, Fail } level = Pass;
    std::string text;  // what was seen, for anything but a pass; else extra information

    // Keeps the first report of the worst level seen.
    void Set(Level worse, const std::string& seen)
    {
        // A second warning does not replace the first, while a failure replaces either. A pass can
        // add text only where there is none yet.
        if (worse < level || (worse == level && !text.empty())) return;
        level = worse;
        text = seen;
    }
};

// These words are both the kinds that Judge recognises in a child's report and the first word of
// each printed line.
const char* LevelWord(Verdict::Level level)
{
    return level == Verdict::Pass ? "PASS" : level == Verdict::Warn ? "WARN" : "FAIL";
}

// Without a terminator, text holds all bytes up to the limit, including those left from the
// pre-fill.
struct Reply {
    std::int32_t result;
    std::string text;
    bool terminated;
};

// Long or unprintable inputs are given by length only, which keeps the report on one line. RunCase
// looks for the leading "code ", so the wording must keep it.
std::string Describe(std::int32_t code, const std::string& input)
{
    std::string text = "code " + std::to_string(code);
    bool plain = input.size() <= 24 && std::all_of(input.begin(), input.end(),
                                                   [](char c) { return c >= 0x20 && c < 0x7f; });
    if (plain) return text + " \"" + input + "\"";
    return text + " with a " + std::to_string(input.size()) + "-character input";
}

// Owns the guarded memory for one run and makes the calls. Both reply buffers are reused from call
// to call, and each distinct input is prepared once. Nothing is released, since the child process
// ends after its single run.
class Session {
public:
    explicit Session(TProviderEntry* entry) : entry_(entry)
    {
        listReply_ = GuardedBuffer(nvx::ListReplyLimit);
        fieldReply_ = GuardedBuffer(nvx::FieldReplyLimit);
        AddRegion(listReply_, nvx::ListReplyLimit, false);
        AddRegion(fieldReply_, nvx::FieldReplyLimit, false);
    }

    // One call with a read-only copy of `input` and a pre-filled output
    // buffer of exactly the contract's size.
    Reply Call(std::int32_t code, const std::string& input)
    {
        // Every code other than RequestSymbolList uses the field buffer. ReplyLimit has to agree
        // with this choice, because the fill below would run into the guard page if the limit were
        // larger than the buffer.
        char* output = code == RequestSymbolList ? listReply_ : fieldReply_;
        std::size_t limit = ReplyLimit(code);
        // The fill is non-zero so that a terminator found afterwards was written by this call, not
        // left over from an earlier reply or from fresh zeroed memory.
        std::memset(output, 0xA5, limit);
        // Stored before the call, because the fault handler must not build strings itself.
        std::snprintf(callInProgress, sizeof callInProgress, "%s", Describe(code, input).c_str());
        // The input is prepared before the clock starts, so allocation and page protection are not
        // part of the measured time.
        const char* text = Input(input);
        long stackLeft = 0;
        auto start = std::chrono::steady_clock::now();
        std::int32_t result = CallEntry(entry_, code, text, output, &stackLeft);
        lastCall_ = std::chrono::steady_clock::now() - start;
        // Keeps the first non-zero difference; later calls do not overwrite it.
        if (stackLeft != 0 && stackLeft_ == 0) stackLeft_ = stackLeft;
        const char* end = static_cast<const char*>(std::memchr(output, '\0', limit));
        return Reply{result, std::string(output, end ? end - output : limit), end != nullptr};
    }

    // Fails the verdict when the reply has no terminator within its limit.
    bool Terminated(const Reply& reply, std::int32_t code, const std::string& input,
                    Verdict& verdict)
    {
        if (reply.terminated) return true;
        std::size_t limit = ReplyLimit(code);
        verdict.Set(Verdict::Fail, Describe(code, input) + ": no terminator within the " +
                                       std::to_string(limit) + "-byte reply limit; end the reply " +
                                       "with a NUL within " + std::to_string(limit) + " bytes");
        return false;
    }

    long StackLeft() const { return stackLeft_; }
    double LastCallNanoseconds() const
    {
        return std::chrono::duration<double, std::nano>(lastCall_).count();
    }

private:
    // Returns the same read-only copy for the same text. Without this, the stress case would take
    // new pages and a region entry on each call and soon fill the region table.
    const char* Input(const std::string& text)
    {
        auto known = inputs_.find(text);
        if (known != inputs_.end()) return known->second;
        char* copy = GuardedBuffer(text.size() + 1);
        std::memcpy(copy, text.c_str(), text.size() + 1);
        ProtectReadOnly(copy, text.size() + 1);
        AddRegion(copy, text.size() + 1, true);
        inputs_.emplace(text, copy);
        return copy;
    }

    TProviderEntry* entry_;
    char* listReply_;
    char* fieldReply_;
    std::map<std::string, const char*> inputs_;
    long stackLeft_ = 0;
    std::chrono::steady_clock::duration lastCall_{};
};

// Each symbol is followed by a plus sign, the last one too: IBM and CSCO give "IBM+CSCO+".
std::string ListOf(const std::vector<std::string>& symbols)
{
    std::string list;
    for (const std::string& symbol : symbols) list += symbol + "+";
    return list;
}

// 300 distinct symbols of 10 characters.
std::string FullList()
{
    std::string list;
    char symbol[16];
    for (int i = 0; i < MaxSymbols; ++i) {
        // Gives Q000000000, Q000000001 and so on: one letter and nine digits.
        std::snprintf(symbol, sizeof symbol, "Q%09d", i);
        list += std::string(symbol) + "+";
    }
    return list;
}

// The loop ends because the user's list is finite; the first try, UNLISTED0, is normally returned.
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
    // A digit must lie within the part that was read as a number. "inf" has none, so the search
    // gives npos, which is not below used; in "inf 5" the digit lies beyond the number.
    return used > 0 && !std::isnan(value) && text.find_first_of("0123456789") < used;
}

// Control and non-ASCII characters become question marks, so a provider's reply cannot break the
// one-line report. Text beyond 40 characters is cut and marked with dots.
std::string Shown(const std::string& text)
{
    std::string shown;
    for (char c : text.substr(0, 40)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    return "\"" + shown + (text.size() > 40 ? "...\"" : "\"");
}

// A call that only has to return and stay within its limit.
void Survives(Session& session, std::int32_t code, const std::string& input, Verdict& verdict)
{
    session.Terminated(session.Call(code, input), code, input, verdict);
}

// The caller must have sent the symbol list first. A missing terminator or number ends the loop,
// whereas a non-zero result only warns and goes on, so a later symbol can still turn the verdict
// into a failure.
void QuoteEach(Session& session, Verdict& verdict)
{
    for (const std::string& symbol : options.symbols) {
        Reply reply = session.Call(RequestQuoteValue, symbol);
        if (!session.Terminated(reply, RequestQuoteValue, symbol, verdict)) return;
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

void Stress(Session& session, Verdict& verdict)
{
    std::string list = ListOf(options.symbols);
    std::vector<std::string> reversed(options.symbols.rbegin(), options.symbols.rend());
    std::string otherList = ListOf(reversed);
    std::vector<double> nanoseconds;
    nanoseconds.reserve(static_cast<std::size_t>(options.calls));
    for (long call = 0; call < options.calls; ++call) {
        // Every eleventh call sends a list, alternating between the two orders: calls 0 and 22
        // send the normal one, call 11 the reversed one. Call 0 is a list, so no quote is asked
        // for before a list was sent. The other calls go through the symbols in turn.
        bool refresh = call % 11 == 0;
        std::int32_t code = refresh ? RequestSymbolList : RequestQuoteValue;
        const std::string& input =
            refresh ? (call % 22 == 0 ? list : otherList)
                    : options.symbols[static_cast<std::size_t>(call) % options.symbols.size()];
        Reply reply = session.Call(code, input);
        // Recorded before the reply is checked, though a missing terminator ends the case without
        // statistics.
        nanoseconds.push_back(session.LastCallNanoseconds());
        if (!session.Terminated(reply, code, input, verdict)) return;
    }
    std::sort(nanoseconds.begin(), nanoseconds.end());
    // Picks from the sorted times by rounding the position down: with 10000 calls the median is
    // index 4999 and the 99th percentile index 9899. ParseOptions requires at least one call, so
    // the list is not empty.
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

// A row of the table below. The body gets a bound entry in a fresh child and records what it sees
// in the verdict; returning without touching it is a pass.
struct Case {
    const char* name;
    int runs;  // each run in a child of its own
    void (*body)(Session&, int run, Verdict&);
    bool onlyWhereTheConventionIsChecked = false;
};

// A child finds its case by its position here, and EntryCase names the first row, so "entry" must
// stay first. Its body is empty because RunCaseHere has already loaded the library and found the
// entry by then.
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
         // Quotes are judged only after the list request came back properly terminated.
         if (s.Terminated(s.Call(RequestSymbolList, ListOf(options.symbols)), RequestSymbolList,
                          ListOf(options.symbols), v))
             QuoteEach(s, v);
     }},
    {"quote before any list", 1,
     [](Session& s, int, Verdict& v) { Survives(s, RequestQuoteValue, options.symbols[0], v); }},
    {"unlisted symbol", 1,
     [](Session& s, int, Verdict& v) {
         // Both calls are made even if the first reply has no terminator; the verdict then keeps
         // the first failure.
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
         // The run number indexes OtherCodes, so the row's run count must match the number of
         // codes. Each code has its own child, so a crash on one does not hide the others.
         Survives(s, OtherCodes[run], options.symbols[0], v);
     }},
    {"calling convention", 1,
     [](Session& s, int, Verdict& v) {
         // One call says it; a call that other cases already check keeps
         // their faults out of this one.
         s.Call(RequestSymbolList, ListOf(options.symbols));
         // 12 is the size of the three arguments, left behind by an entry that expects its caller
         // to remove them. Other non-zero values mean that it removed a different number of bytes.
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
     true},
    {"stress", 1, [](Session& s, int, Verdict& v) { Stress(s, v); }},
};
constexpr int CaseCount = sizeof cases / sizeof cases[0];
constexpr int EntryCase = 0;

// Writes the kind, a tab and the text, which is the form that Judge takes apart.
void Report(const char* level, const std::string& text)
{
    std::string line = std::string(level) + "\t" + text + "\n";
    WriteReport(line.data(), line.size());
}

}  // namespace

// Handles one run in the child, from loading the library to the report. The result is written only
// after the body returns, so a provider that ends the process during a call leaves no report, and
// Judge counts that as a failure.
void RunCaseHere(int caseIndex, int run)
{
    // Must come before loading, since the library's start-up code can already print or fault.
    PrepareChild();
    char reason[256];
    void* library = nvx::LoadLibraryAtPath(options.file.c_str(), reason, sizeof reason);
    // Replaces the initial "loading the library", so a fault from here on names the right step.
    std::snprintf(callInProgress, sizeof callInProgress, "resolving %s", nvx::ProviderEntryName);
    TProviderEntry* entry =
        library ? nvx::FindProviderEntry(library, reason, sizeof reason) : nullptr;
    if (!entry) {
        // The child still exits with status 0 here; the kind alone tells the parent that the entry
        // could not be bound.
        Report("UNBOUND", reason);
        return;
    }
    Session session(entry);
    Verdict verdict;
    if (caseIndex == EntryCase) verdict.text = std::string("found as ") + nvx::ProviderEntryName;
    cases[caseIndex].body(session, run, verdict);
    Report(LevelWord(verdict.level), verdict.text);
}

namespace {

// --- The checker's side -----------------------------------------------------

struct Line {
    Verdict::Level level;
    std::string text;
    // Separates a library that could not be loaded or has no entry from other failures, so that
    // main can return 2 instead of 1.
    bool unbound = false;
};

// Turns a child's ending and its report into one result line. How the process ended outweighs what
// it reported: a PASS followed by a non-zero exit status is a failure.
Line Judge(const ChildOutcome& child)
{
    std::string report = child.report;
    std::size_t tab = report.find('\t');
    std::string kind = tab == std::string::npos ? "" : report.substr(0, tab);
    std::string text = tab == std::string::npos ? "" : report.substr(tab + 1);
    while (!text.empty() && text.back() == '\n') text.pop_back();

    switch (child.how) {
        case ChildOutcome::TimedOut:
            return {Verdict::Fail, "no answer in " + std::to_string(options.timeoutSeconds) +
                                       " s; every call must return"};
        case ChildOutcome::Crashed:
            if (kind == "FAULT") return {Verdict::Fail, text + " [" + child.crashName + "]"};
            return {Verdict::Fail, "crashed with " + child.crashName};
        case ChildOutcome::Exited:
            break;
    }
    // FAULT can appear with a normal exit when the exception's code is not in the table of
    // ExceptionName. An empty kind means that nothing was reported.
    if (child.exitStatus != 0 || kind.empty() || kind == "FAULT")
        return {Verdict::Fail, "the process exited with status " +
                                   std::to_string(child.exitStatus) +
                                   (kind == "FAULT" ? " after: " + text : " during a call") +
                                   "; a provider must return from every call"};
    if (kind == "UNBOUND") return {Verdict::Fail, text, true};
    if (kind == "PASS") return {Verdict::Pass, text};
    if (kind == "WARN") return {Verdict::Warn, text};
    // Takes FAIL and any kind not handled above.
    return {Verdict::Fail, text};
}

// The run that went worst stands for the case; a failing run of a case with
// several names the request code it made.
Line RunCase(int caseIndex, int argc, char** argv)
{
    Line worst{Verdict::Pass, ""};
    for (int run = 0; run < cases[caseIndex].runs; ++run) {
        Line line = Judge(RunInChild(caseIndex, run, options.timeoutSeconds, argc, argv));
        // A timeout or a silent exit does not say which request caused it, so the code is put in
        // front, as in "code 3: no answer in 5 s". This uses OtherCodes, so only a case that takes
        // its codes from there may have several runs.
        if (cases[caseIndex].runs > 1 && line.level != Verdict::Pass &&
            line.text.compare(0, 5, "code ") != 0)
            line.text = "code " + std::to_string(OtherCodes[run]) + ": " + line.text;
        // The first run is taken even when it passes, to keep its text; among equally bad runs the
        // earliest stays.
        if (run == 0 || line.level > worst.level) worst = line;
    }
    return worst;
}

// The whole text must be a number: "5s", " 5", "+5" and an empty string are refused, as is a value
// too big for long. value may be changed even when the range check fails, so callers pass a
// temporary.
bool ParseNumber(const char* text, long low, long high, long& value)
{
    const char* end = text + std::strlen(text);
    auto parsed = std::from_chars(text, end, value);
    return *text && parsed.ec == std::errc() && parsed.ptr == end && value >= low && value <= high;
}

// Replaces the previous symbols, including the defaults, even when it then returns false.
bool ParseSymbols(const char* text, std::vector<std::string>& symbols)
{
    symbols.clear();
    std::string list = text;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        std::string symbol = list.substr(start, comma == std::string::npos ? comma : comma - start);
        // An empty part, as in "IBM,,CSCO", is refused. A plus sign is refused because ListOf uses
        // it to end each symbol.
        if (symbol.empty() || symbol.size() > SymbolChars || symbol.find('+') != std::string::npos)
            return false;
        symbols.push_back(symbol);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // The loop adds at least one symbol or returns false, so other code can use symbols[0] and
    // divide by the size.
    return symbols.size() <= MaxSymbols;
}

bool ParseOptions(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // An option in last place has no value and ends up as an unexpected argument.
        bool hasValue = i + 1 < argc;
        long number = 0;
        if (argument == "--symbols" && hasValue) {
            if (!ParseSymbols(argv[++i], options.symbols)) {
                std::fprintf(stderr,
                             "nvx-provider-check: --symbols takes 1 to %d comma-separated symbols "
                             "of 1 to %d characters, without '+'\n",
                             MaxSymbols, SymbolChars);
                return false;
            }
        } else if (argument == "--timeout" && hasValue) {
            if (!ParseNumber(argv[++i], 1, 86400, number)) {
                std::fprintf(stderr, "nvx-provider-check: --timeout takes 1 to 86400 seconds\n");
                return false;
            }
            options.timeoutSeconds = static_cast<int>(number);
        } else if (argument == "--calls" && hasValue) {
            if (!ParseNumber(argv[++i], 1, 100000000, number)) {
                std::fprintf(stderr, "nvx-provider-check: --calls takes 1 to 100000000\n");
                return false;
            }
            options.calls = number;
        } else if (argument.compare(0, 2, "--") == 0 || !options.file.empty()) {
            // Reached by unknown options, by options without a value and by a second file name.
            std::fprintf(stderr, "nvx-provider-check: unexpected argument '%s'\n", argv[i]);
            return false;
        } else {
            options.file = argument;
        }
    }
    if (options.file.empty()) std::fprintf(stderr, "nvx-provider-check: no PROVIDER_FILE given\n");
    return !options.file.empty();
}

}  // namespace

int main(int argc, char** argv)
{
    int childCase = 0, childRun = 0;
    // Has to come before ParseOptions, which would reject the child's leading arguments;
    // IsCaseChild removes them.
    bool child = IsCaseChild(argc, argv, childCase, childRun);
    if (!ParseOptions(argc, argv)) {
        std::fputs(Usage, stderr);
        return 2;
    }
    if (child) {
        RunCaseHere(childCase, childRun);
        // The verdict travels through the pipe, so the status is 0 even for a failed case; Judge
        // reads a non-zero one as the provider ending the process.
        return 0;
    }

    std::printf("nvx-provider-check: %s\n", options.file.c_str());
    int counts[3] = {0, 0, 0};
    int checked = 0;
    for (int caseIndex = 0; caseIndex < CaseCount; ++caseIndex) {
        // A skipped case is not counted, so the summary's total is smaller where the convention is
        // not checked.
        if (cases[caseIndex].onlyWhereTheConventionIsChecked && !ChecksCallingConvention())
            continue;
        Line line = RunCase(caseIndex, argc, argv);
        ++counts[line.level];
        ++checked;
        // A pass's text is information; anything else's is what was seen.
        const char* format = line.text.empty()             ? "%s %s\n"
                             : line.level == Verdict::Pass ? "%s %s (%s)\n"
                                                           : "%s %s: %s\n";
        // The shortest format has no place for the text, and printf ignores the extra argument.
        std::printf(format, LevelWord(line.level), cases[caseIndex].name, line.text.c_str());
        // Shows each result as soon as its case ends, even when output goes to a file or pipe.
        std::fflush(stdout);

        // Without a usable entry the remaining cases could only repeat this failure. A failed bind
        // gives status 2, while a crash or timeout during loading gives 1.
        if (caseIndex == EntryCase && line.level == Verdict::Fail) {
            std::printf("checked nothing else: the entry could not be bound\n");
            if (line.unbound) {
                std::fprintf(stderr, "nvx-provider-check: %s: %s\n", options.file.c_str(),
                             line.text.c_str());
                return 2;
            }
            return 1;
        }
    }
    std::printf("%d cases: %d passed, %d with warnings, %d failed\n", checked,
                counts[Verdict::Pass], counts[Verdict::Warn], counts[Verdict::Fail]);
    // Warnings alone leave the exit status at 0.
    return counts[Verdict::Fail] > 0 ? 1 : 0;
}
