// History provider: daily prices from a directory of CSV files, one file a
// symbol (PriceHistory.h), served one trading day a refresh.
//
//   NVX_HISTORY_DIR    the directory; symbol IBM is IBM.csv there
//   NVX_HISTORY_START  YYYY-MM-DD: every listed symbol on one shared
//                      calendar from that day; unset, each symbol walks its
//                      own rows from its first
//
// Request 1 moves every listed symbol to its next trading day; requests 2
// to 8 read a field of the day a symbol is on. A file is read at the first
// refresh that lists its symbol, and never again.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "PriceHistory.h"
#include "ProviderContract.h"
#include "RecordingFile.h"

namespace {

using nvx::PriceField;
using nvx::PriceHistory;

constexpr std::int32_t FirstField = 2, LastField = 8, DateField = 7;

// Requests 2 to 8: the column each reads (the date has none of its own),
// and its names in replies.
struct FieldName {
    PriceField field;
    const char* name;
    const char* column;
};
const FieldName Fields[] = {
    {PriceField::Close, "close", "Close"},
    {PriceField::Open, "open", "Open"},
    {PriceField::High, "high", "High"},
    {PriceField::Low, "low", "Low"},
    {PriceField::Volume, "volume", "Volume"},
    {PriceField::Close, "date", "Date"},
    {PriceField::AdjClose, "adjusted close", "Adj Close"},
};

struct Symbol {
    bool read = false;
    std::string problem;  // why it has no history: its calls' reply
    PriceHistory history;
    long listedBy = -1;  // the refresh that last listed it
    // Walking its own rows.
    std::size_t row = 0;
    bool started = false;
    bool ended = false;
};

struct Settings {
    bool read = false;
    std::string problem;
    std::string directory;
    bool sharedCalendar = false;
    std::int32_t start = 0;
};

Settings settings;
std::map<std::string, Symbol, std::less<>> symbols;
long refreshes = 0;
// The shared calendar: the day every listed symbol is on, 0 until a
// refresh found one; past the end when no listed symbol has a later row.
std::int32_t sharedDate = 0;
bool pastSharedEnd = false;

std::int32_t SharedDay()
{
    return sharedDate ? sharedDate : settings.start;
}

const Settings& ReadSettings()
{
    if (settings.read) return settings;
    settings.read = true;
    const char* directory = std::getenv("NVX_HISTORY_DIR");
    const char* start = std::getenv("NVX_HISTORY_START");
    if (!directory || !*directory) {
        settings.problem =
            "history: NVX_HISTORY_DIR is not set; set it to a directory of SYMBOL.csv files";
        return settings;
    }
    settings.directory = directory;
    std::error_code error;
    if (!std::filesystem::is_directory(settings.directory, error)) {
        settings.problem = "history: NVX_HISTORY_DIR names no directory";
        return settings;
    }
    if (start && *start) {
        settings.sharedCalendar = true;
        if (!nvx::ParseIsoDate(start, settings.start))
            settings.problem = "history: NVX_HISTORY_START is not a day written YYYY-MM-DD";
    }
    return settings;
}

// A symbol names a file in the directory and nothing else: no separator,
// no way up, no hidden file, no drive, stream or device syntax, nothing a
// file name cannot hold on either platform.
bool IsSafeFileName(std::string_view symbol)
{
    const std::size_t longest = 64;
    if (symbol.empty() || symbol.size() > longest || symbol[0] == '.') return false;
    if (symbol.find("..") != std::string_view::npos) return false;
    for (char c : symbol) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || std::strchr("/\\:*?\"<>|", c)) return false;
    }
    return true;
}

std::string FileName(const std::string& symbol)
{
    return symbol + ".csv";
}

void ReadHistory(const std::string& name, Symbol& symbol)
{
    symbol.read = true;
    if (!IsSafeFileName(name)) {
        symbol.problem = "unknown symbol";
        return;
    }
    std::string file = FileName(name);
    std::string path = settings.directory;
    if (path.back() != '/' && path.back() != '\\') path += '/';
    path += file;

    // What the name is in the directory, before anything is opened: a link
    // could lead out of it.
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) {
        symbol.problem = "unknown symbol: no " + file + " in NVX_HISTORY_DIR";
        return;
    }
    if (!error && std::filesystem::is_symlink(status)) {
        symbol.problem = file + ": a symbolic link; only files inside NVX_HISTORY_DIR are read";
        return;
    }
    // Opened by the one rule for files: what is no regular file is refused
    // before anything could wait on it.
    nvx::RecordingFile opened;
    std::uint64_t size = 0;
    std::string text;
    std::size_t got = 0;
    nvx::Status read = opened.OpenToRead(path.c_str());
    if (read.ok()) read = opened.Size(size);
    if (read.ok() && size > text.max_size()) read = nvx::Status::Error("read", path, "too large");
    if (read.ok()) {
        text.resize(static_cast<std::size_t>(size));
        read = opened.ReadAt(0, &text[0], text.size(), got);
        text.resize(got);
    }
    if (!read.ok()) {
        symbol.problem = file + ": " + read.reason();
        return;
    }

    nvx::HistoryProblem problem;
    nvx::DuplicateDates duplicates;
    if (!nvx::ParsePriceHistory(text, symbol.history, problem, duplicates)) {
        symbol.history = PriceHistory();
        symbol.problem =
            file + (problem.line ? ":" + std::to_string(problem.line) : "") + ": " + problem.reason;
        return;
    }
    if (duplicates.count > 0) {
        char day[11];
        nvx::FormatIsoDate(duplicates.firstDate, day);
        std::fprintf(stderr,
                     "history: %s: %zu row%s replaced by a later row of the same date (the "
                     "first on %s); the last row of each date is kept\n",
                     file.c_str(), duplicates.count, duplicates.count == 1 ? "" : "s", day);
    }
}

// The first day after `after` that some listed symbol trades on, 0 when
// none does.
std::int32_t NextSharedDate(const std::vector<Symbol*>& listed, std::int32_t after)
{
    std::int32_t next = 0;
    for (const Symbol* symbol : listed) {
        const std::vector<std::int32_t>& dates = symbol->history.dates;
        auto later = std::upper_bound(dates.begin(), dates.end(), after);
        if (later != dates.end() && (next == 0 || *later < next)) next = *later;
    }
    return next;
}

void MoveOwnCalendar(Symbol& symbol)
{
    if (!symbol.started) {
        symbol.started = true;
        return;
    }
    if (symbol.row + 1 < symbol.history.Rows()) {
        ++symbol.row;
    } else {
        symbol.ended = true;
    }
}

std::int32_t Refresh(const char* list, char* output)
{
    const Settings& setup = ReadSettings();
    if (!setup.problem.empty()) {
        std::snprintf(output, nvx::ListReplyLimit, "%s", setup.problem.c_str());
        return 1;
    }
    ++refreshes;
    std::vector<Symbol*> listed;
    const Symbol* firstUnusable = nullptr;
    for (const char* piece = list; *piece;) {
        std::size_t length = std::strcspn(piece, "+");
        if (length > 0) {
            std::string name(piece, length);
            Symbol& symbol = symbols[name];
            if (!symbol.read) ReadHistory(name, symbol);
            if (symbol.listedBy != refreshes) {
                symbol.listedBy = refreshes;
                if (symbol.problem.empty()) {
                    listed.push_back(&symbol);
                } else if (!firstUnusable) {
                    firstUnusable = &symbol;
                }
            }
        }
        piece += length;
        if (*piece == '+') ++piece;
    }

    char day[11] = "";
    if (setup.sharedCalendar) {
        std::int32_t next = NextSharedDate(listed, sharedDate ? sharedDate : setup.start - 1);
        pastSharedEnd = next == 0;
        if (next != 0) sharedDate = next;
        nvx::FormatIsoDate(SharedDay(), day);
    } else {
        for (Symbol* symbol : listed) MoveOwnCalendar(*symbol);
    }

    if (firstUnusable) {
        std::snprintf(output, nvx::ListReplyLimit, "%s", firstUnusable->problem.c_str());
        return 1;
    }
    std::snprintf(output, nvx::ListReplyLimit, *day ? "%zu listed on %s" : "%zu listed",
                  listed.size(), day);
    return 0;
}

// The shortest text that reads back as exactly this value.
std::size_t WriteNumber(double value, char* text, std::size_t room)
{
    std::to_chars_result end = std::to_chars(text, text + room, value);
    return static_cast<std::size_t>(end.ptr - text);
}

std::int32_t Reply(char* output, const std::string& text)
{
    std::snprintf(output, nvx::FieldReplyLimit, "%s", text.c_str());
    return 1;
}

std::int32_t Quote(std::int32_t code, const char* name, char* output)
{
    if (code < FirstField || code > LastField)
        return Reply(output, "unknown field " + std::to_string(code));
    const Settings& setup = ReadSettings();
    if (!setup.problem.empty()) return Reply(output, setup.problem);
    auto found = symbols.find(std::string_view(name));
    if (found == symbols.end() || found->second.listedBy != refreshes)
        return Reply(output, "not listed: quotes come from symbols the last refresh listed");
    const Symbol& symbol = found->second;
    if (!symbol.problem.empty()) return Reply(output, symbol.problem);

    const PriceHistory& history = symbol.history;
    const FieldName& field = Fields[code - FirstField];
    std::size_t row = symbol.row;
    bool ended = symbol.ended;
    char day[11];
    if (setup.sharedCalendar) {
        std::int32_t shared = SharedDay();
        auto after = std::upper_bound(history.dates.begin(), history.dates.end(), shared);
        nvx::FormatIsoDate(shared, day);
        if (after == history.dates.begin()) {
            char first[11];
            nvx::FormatIsoDate(history.dates.front(), first);
            return Reply(output, std::string("no ") + field.name + " on " + day +
                                     ": the history starts " + first);
        }
        row = static_cast<std::size_t>(after - history.dates.begin()) - 1;
        ended = pastSharedEnd || (row + 1 == history.Rows() && history.dates[row] < shared);
    }
    nvx::FormatIsoDate(history.dates[row], day);

    double value = 0;
    if (code == DateField) {
        value = history.dates[row];
    } else if (!history.HasColumn(field.field)) {
        return Reply(output, FileName(found->first) + " has no " + field.column + " column");
    } else {
        value = history.Value(field.field, row);
    }
    if (std::isnan(value))
        return Reply(output, std::string("no ") + field.name + " on " + day +
                                 (ended ? ", end of history" : ""));

    char text[64];
    std::size_t length = WriteNumber(value, text, sizeof text - 1);
    const char endNote[] = " end of history";
    if (ended) {
        std::memcpy(text + length, endNote, sizeof endNote);
    } else {
        text[length] = '\0';
    }
    std::memcpy(output, text, std::strlen(text) + 1);
    return ended ? 1 : 0;
}

}  // namespace

NVX_PROVIDER_ENTRY(std::int32_t code, const char* input, char* output)
{
    // Nothing may unwind into the client, which is no C++ caller at all.
    try {
        return code == RequestSymbolList ? Refresh(input, output) : Quote(code, input, output);
    } catch (const std::bad_alloc&) {
        std::snprintf(output, nvx::ReplyLimit(code), "history: out of memory");
    } catch (...) {
        std::snprintf(output, nvx::ReplyLimit(code), "history: internal error");
    }
    return 1;
}
