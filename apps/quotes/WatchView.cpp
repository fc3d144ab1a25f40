/*
 * Keeps a short history of values per symbol and turns it into frames of styled text, without
 * touching a terminal itself. Quotes arrive through SetQuote one at a time, followed by
 * FinishRefresh, or as a whole snapshot through Add. Frame then has LayoutFor measure all rows to
 * fix the column widths and RowLine build each visible row; both take their texts from CellsOf and
 * StatusOf, so what is measured matches what is drawn. A NaN stands for a failed call in the
 * histories and for a missing number in the fields. Widths are counted in code points, one column
 * each.
 */
#include "WatchView.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace nvx {

namespace {

// Both sets run from lowest to highest and hold LevelCount entries, so Sparkline can index either
// with the same level.
const char* const BlockLevels[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
const char* const AsciiLevels[] = {".", ":", "-", "=", "+", "*", "#", "@"};
constexpr int LevelCount = 8;

constexpr int Gap = 2;  // columns between two columns

// A call is shown as slow from this age on: a fast provider's never are.
constexpr int SlowSeconds = 1;

std::string Waiting(bool utf8)
{
    return utf8 ? "…" : "...";
}

int CodePoints(const std::string& text)
{
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "▲" is three
    // bytes but counts as one.
    int count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// The first `columns` code points of `text`.
std::string Cut(const std::string& text, int columns)
{
    std::size_t end = 0;
    // Stops only at a byte that begins a character, so none is split. Cutting "▲ 5" to 1 takes the
    // arrow's first byte, passes its two continuation bytes and breaks at the space, keeping three
    // bytes.
    for (int taken = 0; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && taken++ == columns) break;
    }
    return text.substr(0, end);
}

std::string Padded(const std::string& text, int width, bool right)
{
    // Text wider than `width` comes back whole; the max keeps a negative difference from turning
    // into a huge unsigned length.
    std::string padding(static_cast<std::size_t>(std::max(0, width - CodePoints(text))), ' ');
    return right ? padding + text : text + padding;
}

void CutToWidth(Line& line, int width)
{
    int left = width;
    for (auto span = line.begin(); span != line.end(); ++span) {
        int columns = CodePoints(span->text);
        // With width 10 and two spans of 6, the first leaves 4, so the second is cut to 4 and all
        // later spans are dropped. The erase invalidates the iterators after this span, hence the
        // immediate return.
        if (columns > left) {
            span->text = Cut(span->text, left);
            line.erase(span + 1, line.end());
            return;
        }
        left -= columns;
    }
}

// The last `width` values as block characters scaled between their lowest
// and highest; a failed refresh is a blank.
std::string Sparkline(const std::deque<double>& history, int width, bool utf8)
{
    std::size_t count = std::min(history.size(), static_cast<std::size_t>(std::max(0, width)));
    auto first = history.end() - static_cast<std::ptrdiff_t>(count);
    // Starting from opposite infinities lets the first number set both ends. If every value is NaN
    // they stay infinite, but then no level is computed from them.
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (auto value = first; value != history.end(); ++value) {
        if (std::isnan(*value)) continue;
        low = std::min(low, *value);
        high = std::max(high, *value);
    }
    const char* const* levels = utf8 ? BlockLevels : AsciiLevels;
    std::string line;
    for (auto value = first; value != history.end(); ++value) {
        if (std::isnan(*value)) {
            line += ' ';
            continue;
        }
        // The values 10, 12 and 11 give levels 0, 7 and 4, as 3.5 rounds up. When all are equal
        // the lowest level is used, which avoids dividing by zero.
        long level = high > low ? std::lround((*value - low) / (high - low) * (LevelCount - 1)) : 0;
        line += levels[level];
    }
    return line;
}

}  // namespace

int Columns(const Line& line)
{
    int columns = 0;
    for (const Span& span : line) columns += CodePoints(span.text);
    return columns;
}

// A history limit of zero is raised to one, or SetQuote would drop the very value it had just
// added. Each row's field list gets its final size here, and later code indexes the rows by it.
WatchView::WatchView(std::vector<std::string> symbols, std::string provider,
                     std::size_t historyLimit, std::vector<Field> fields)
    : provider_(Printable(provider)), historyLimit_(std::max<std::size_t>(historyLimit, 1))
{
    for (const std::string& symbol : symbols) {
        Row row;
        row.symbol = Printable(symbol);
        row.fields.assign(fields.size(), std::numeric_limits<double>::quiet_NaN());
        rows_.push_back(row);
    }
    for (const Field& field : fields) {
        std::string title = Printable(field.name);
        // The cast to unsigned char matters because toupper is undefined for the negative values a
        // plain char can have.
        for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        fieldTitles_.push_back(title);
    }
}

void WatchView::SetQuote(std::size_t index, const Quote& quote)
{
    if (index >= rows_.size()) return;
    Row& row = rows_[index];
    // A failure is stored as NaN, not skipped, so the chart shows a gap and the next good value is
    // not compared across it.
    row.history.push_back(quote.ok ? quote.value : std::numeric_limits<double>::quiet_NaN());
    if (row.history.size() > historyLimit_) row.history.pop_front();
    // The first good value is the base of the total percentage; it is kept apart because the
    // history may drop it later.
    if (quote.ok && !row.hasFirst) {
        row.hasFirst = true;
        row.first = quote.value;
    }
    row.status = quote.ok ? "" : Printable(quote.status);
    for (std::size_t f = 0; f < row.fields.size(); ++f)
        row.fields[f] =
            f < quote.fields.size() ? quote.fields[f] : std::numeric_limits<double>::quiet_NaN();
}

void WatchView::FinishRefresh(const std::string& refreshFailure, const std::string& clock)
{
    ++refreshes_;
    clock_ = clock;
    refreshFailure_ = Printable(refreshFailure);
}

void WatchView::Add(const Snapshot& snapshot, const std::string& clock)
{
    // A row the snapshot has no quote for gets a default Quote, which counts as a failure with an
    // empty status.
    for (std::size_t i = 0; i < rows_.size(); ++i)
        SetQuote(i, i < snapshot.quotes.size() ? snapshot.quotes[i] : Quote{});
    FinishRefresh(snapshot.refreshFailure, clock);
}

std::string WatchView::StatusOf(std::size_t index, bool utf8) const
{
    // While this row's call is slow, its age ("… 3s") stands in for the status; the stored status
    // is untouched and shows again afterwards.
    if (pending_.kind == PendingCall::Quote && pending_.row == index &&
        pending_.seconds >= SlowSeconds)
        return Waiting(utf8) + " " + std::to_string(pending_.seconds) + "s";
    return rows_[index].status;
}

WatchView::Cells WatchView::CellsOf(const Row& row, bool utf8) const
{
    Cells cells;
    // A row never quoted shows the waiting mark, while one whose last call failed leaves its value
    // blank.
    if (row.history.empty()) cells.value = Waiting(utf8);
    if (row.history.empty() || std::isnan(row.history.back())) return cells;
    double last = row.history.back();
    cells.value = ShortestText(last);
    if (row.hasFirst) {
        cells.percent = PercentText(row.first, last);
        // A percentage that starts with "0" carries no sign, so it is neither up nor down and
        // keeps the default style.
        if (!cells.percent.empty() && cells.percent[0] != '0')
            cells.percentStyle = cells.percent[0] == '+' ? Style::Up : Style::Down;
    }
    // A change needs two good values in a row; after a failure the column stays blank for one
    // refresh.
    if (row.history.size() < 2 || std::isnan(row.history[row.history.size() - 2])) return cells;
    double previous = row.history[row.history.size() - 2];
    std::string change = ChangeText(previous, last);
    // The blank takes the arrow's place when nothing moved. From 284.97 to 289.19 the cell reads
    // "▲ +4.22"; for no change it is "  0.00".
    const char* arrow = " ";
    if (change[0] == '+') {
        arrow = utf8 ? "▲" : "^";
        cells.changeStyle = Style::Up;
    } else if (change[0] == '-') {
        arrow = utf8 ? "▼" : "v";
        cells.changeStyle = Style::Down;
    }
    cells.change = std::string(arrow) + " " + change;
    cells.changed = last != previous;
    return cells;
}

Layout WatchView::LayoutFor(int width) const
{
    Layout layout{6, 5, 6, 7, 0, {}};  // the titles' widths
    int longestStatus = 0;
    std::vector<int> fieldWidths;
    for (const std::string& title : fieldTitles_) fieldWidths.push_back(CodePoints(title));
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const Row& row = rows_[i];
        // Measured in the ASCII form, which is never narrower: the arrows count one either way,
        // and "..." counts three against one for "…".
        Cells cells = CellsOf(row, false);
        layout.symbol = std::max(layout.symbol, CodePoints(row.symbol));
        layout.value = std::max(layout.value, CodePoints(cells.value));
        layout.change = std::max(layout.change, CodePoints(cells.change));
        layout.percent = std::max(layout.percent, CodePoints(cells.percent));
        longestStatus = std::max(longestStatus, CodePoints(StatusOf(i, false)));
        for (std::size_t f = 0; f < row.fields.size(); ++f)
            if (!std::isnan(row.fields[f]))
                fieldWidths[f] = std::max(fieldWidths[f], CodePoints(ShortestText(row.fields[f])));
    }
    int fixed = layout.symbol + layout.value + layout.change + layout.percent + 4 * Gap;
    int fieldsWidth = 0;
    for (int fieldWidth : fieldWidths) fieldsWidth += fieldWidth + Gap;
    // The fields come whole or not at all, before the chart.
    if (!fieldWidths.empty() && fixed + fieldsWidth <= width) {
        layout.fields = fieldWidths;
        fixed += fieldsWidth;
    }
    // At width 80 with columns of 6, 7, 8 and 7 and no fields, 36 are taken and 44 remain. A
    // status of 14 gets min(16, 22) = 16, which leaves 28 for the chart.
    int room = std::max(0, width - fixed);
    // A failed quote's message gets its room first, up to half of what is
    // left: the rest of the row is a chart, and it still reads when short.
    int statusRoom = longestStatus > 0 ? std::min(longestStatus + Gap, room / 2) : 0;
    // The status takes at most half the room, so the difference is never negative; the history
    // limit caps it because there are no more values to draw.
    layout.trend =
        static_cast<int>(std::min(static_cast<std::size_t>(room - statusRoom), historyLimit_));
    return layout;
}

Line WatchView::RowLine(std::size_t index, const Layout& layout, int width, bool utf8,
                        bool flash) const
{
    const Row& row = rows_[index];
    Cells cells = CellsOf(row, utf8);
    std::string gap(Gap, ' ');
    Line line{{Padded(row.symbol, layout.symbol, false) + gap, Style::Plain},
              {Padded(cells.value, layout.value, true),
               flash && cells.changed ? Style::Flash : Style::Plain},
              {gap, Style::Plain},
              {Padded(cells.change, layout.change, true), cells.changeStyle},
              {gap, Style::Plain},
              {Padded(cells.percent, layout.percent, true), cells.percentStyle},
              {gap, Style::Plain}};
    // Loops over the layout's fields, not the row's: that list is empty when the fields did not
    // fit, and then none are drawn.
    for (std::size_t f = 0; f < layout.fields.size(); ++f) {
        std::string text = std::isnan(row.fields[f]) ? "" : ShortestText(row.fields[f]);
        line.push_back({Padded(text, layout.fields[f], true) + gap, Style::Plain});
    }
    std::string trend = Sparkline(row.history, layout.trend, utf8);
    std::string status = StatusOf(index, utf8);
    if (!status.empty()) {
        // The chart is padded only when a status follows, so that statuses line up even under
        // short histories.
        line.push_back({Padded(trend, layout.trend, false) + gap, Style::Plain});
        // The style follows the stored status, so a slow-call note is plain after a good quote but
        // stays marked as failed after a bad one.
        line.push_back({status, row.status.empty() ? Style::Plain : Style::Failed});
    } else {
        line.push_back({trend, Style::Plain});
    }
    CutToWidth(line, width);
    return line;
}

std::vector<Line> WatchView::Frame(int width, int height, bool utf8, bool flash) const
{
    std::vector<Line> frame;
    if (width <= 0 || height <= 0) return frame;

    // What changes comes first: a narrow terminal cuts the provider's name.
    Line header{
        {"nvx-quotes", Style::Title},
        {"  refreshes " + std::to_string(refreshes_) + "  last " + (refreshes_ > 0 ? clock_ : "-"),
         Style::Plain}};
    if (pending_.kind == PendingCall::Refresh && pending_.seconds >= SlowSeconds)
        header.push_back(
            {"  refresh " + Waiting(utf8) + " " + std::to_string(pending_.seconds) + "s",
             Style::Plain});
    if (paused_) header.push_back({"  PAUSED", Style::Title});
    header.push_back({"  provider " + provider_, Style::Plain});
    if (!refreshFailure_.empty())
        header.push_back({"  refresh failed: " + refreshFailure_, Style::Failed});
    Line footer{{"q", Style::Title},     {" quit  ", Style::Plain},
                {"space", Style::Title}, {paused_ ? " resume  " : " pause  ", Style::Plain},
                {"r", Style::Title},     {" refresh now", Style::Plain}};

    frame.push_back(header);
    // A height of 1 gives the header alone and 2 adds the footer; titles and rows need at least 3.
    if (height >= 3) {
        Layout layout = LayoutFor(width);
        std::string gap(Gap, ' ');
        std::string titles = Padded("SYMBOL", layout.symbol, false) + gap +
                             Padded("VALUE", layout.value, true) + gap +
                             Padded("CHANGE", layout.change, true) + gap +
                             Padded("TOTAL %", layout.percent, true) + gap;
        for (std::size_t f = 0; f < layout.fields.size(); ++f)
            titles += Padded(fieldTitles_[f], layout.fields[f], true) + gap;
        frame.push_back({{titles + (layout.trend > 0 ? "TREND" : ""), Style::Title}});
        // Header, titles and footer take three lines. At height 10 with 12 symbols the room is 7,
        // so 6 rows are shown and the seventh line reads "+6 more symbols".
        std::size_t room = static_cast<std::size_t>(height - 3);
        // When the rows do not fit, the last line that fits says so.
        std::size_t shown = rows_.size() <= room ? rows_.size() : room > 0 ? room - 1 : 0;
        for (std::size_t i = 0; i < shown; ++i)
            frame.push_back(RowLine(i, layout, width, utf8, flash));
        if (shown < rows_.size() && room > 0)
            frame.push_back({{"+" + std::to_string(rows_.size() - shown) +
                                  " more symbols: make the window taller",
                              Style::Plain}});
        while (static_cast<int>(frame.size()) < height - 1) frame.push_back({});
    }
    // From height 3 up, the blank lines added above bring the frame to height - 1 lines, which
    // puts the footer on the bottom one.
    if (height >= 2) frame.push_back(footer);
    // Rows were already cut in RowLine; this pass is for the header, titles, footer and the "more
    // symbols" line.
    for (Line& line : frame) CutToWidth(line, width);
    return frame;
}

}  // namespace nvx
