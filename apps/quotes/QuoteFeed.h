// The provider calls nvx-quotes makes through the client: a snapshot at a
// time for the data formats, or on a thread of their own for the live
// view, so that the view answers its keys whatever a call is doing.
#ifndef NVX_TOOLS_QUOTE_FEED_H
#define NVX_TOOLS_QUOTE_FEED_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QuoteFormats.h"
#include "Tnalvex.h"
#include "WatchView.h"

namespace nvx {

// The selected symbol's value and fields, into a new `quote`.
void ReadSelected(TNalvex& client, const std::vector<Field>& fields, Quote& quote);

// A refresh, then every symbol's quote in order.
Snapshot TakeSnapshot(TNalvex& client, const std::vector<Field>& fields);

class QuoteFeed {
public:
    using Clock = std::chrono::steady_clock;

    struct Call {
        PendingCall::Kind kind = PendingCall::None;
        std::size_t row = 0;
        Clock::time_point since;
    };
    struct Delivery {
        std::vector<std::pair<std::size_t, Quote>> quotes;  // row, quote
        bool finished = false;       // the refresh these end has ended
        std::string refreshFailure;  // its message when it failed
    };

    // From here on only the feed's thread calls `client`, which must live
    // as long as the process. `arrived` is called on that thread when there
    // is something new to collect, once until it is collected; it must not
    // call the feed.
    QuoteFeed(TNalvex& client, std::vector<Field> fields, std::function<void()> arrived);

    // Starts a refresh, unless one is under way: then false, and none is
    // queued.
    bool Request();
    // No call of `arrived` after this returns: what it reaches may go.
    void Silence();
    bool Busy() const;
    Call CallUnderWay() const;
    // What arrived since the last collection.
    Delivery Collect();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace nvx

#endif
