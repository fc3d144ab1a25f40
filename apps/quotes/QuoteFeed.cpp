/*
 * Makes the provider client's calls, either straight through for one snapshot or on a feed thread
 * that serves a live view. Request sets `running` and wakes the thread, which refreshes, reads the
 * symbols in turn, adds their quotes to `delivery` and calls `arrived`. Collect takes the delivery
 * and clears `announced`, so that the next quote is announced again. The client is called without
 * the lock held, so a slow provider does not block the view's own calls.
 */
#include "QuoteFeed.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "Terminal.h"

namespace nvx {

namespace {

// The contract puts a number at the start of every reply; read as the
// client reads it, a reply without one would be 0. `used` is how many
// characters made it.
bool ReadNumber(const char* reply, double& value, std::size_t& used)
{
    value = nvx::ParseQuoteNumber(reply, nvx::FieldReplyLimit, &used);
    return used > 0 && std::isfinite(value);
}

}  // namespace

// The caller must have selected the symbol first. A failure ends up as text in quote.status, and
// the fields are still read.
void ReadSelected(TNalvex& client, const std::vector<Field>& fields, Quote& quote)
{
    const char* symbol = client.CurrentSymbol();
    quote.symbol.assign(symbol, strnlen(symbol, SymbolChars));
    const char* reply = client.GetField(RequestQuoteValue);
    std::size_t used = 0;
    if (client.LastCallFailed()) {
        quote.status = std::string(client.StatusMessage());
    } else if (ReadNumber(reply, quote.value, used)) {
        quote.ok = true;
        // The provider's own digits are kept when they are already the shortest form: "1.5" is,
        // "1.50" is not and gets formatted from the value later.
        if (IsShortestText(std::string_view(reply, used), quote.value)) quote.text.assign(reply, used);
    } else {
        quote.status = "not a number: " + std::string(reply, strnlen(reply, nvx::FieldReplyLimit));
    }
    for (const Field& field : fields) {
        double value = 0.0;
        reply = client.GetField(field.code);
        bool known = !client.LastCallFailed() && ReadNumber(reply, value, used);
        // A NaN holds the place of a field that could not be read, so that quote.fields stays in
        // step with `fields`.
        quote.fields.push_back(known ? value : std::nan(""));
    }
}

Snapshot TakeSnapshot(TNalvex& client, const std::vector<Field>& fields)
{
    Snapshot snapshot;
    snapshot.time = UtcTimeText(std::chrono::system_clock::now());
    client.Refresh();
    // A failed refresh is noted, and the symbols are read all the same.
    if (client.LastCallFailed()) snapshot.refreshFailure = std::string(client.StatusMessage());
    int count = client.SymbolCount();
    snapshot.quotes.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        client.SelectSymbol(i);
        snapshot.quotes.emplace_back();
        ReadSelected(client, fields, snapshot.quotes.back());
    }
    return snapshot;
}

// Shared by the feed and its thread, which never ends, so it outlives the QuoteFeed. `lock` guards
// the changing members below `arrived`.
struct QuoteFeed::State {
    mutable Lock lock;
    Wakeup wanted;
    std::function<void()> arrived;
    bool running = false;      // a refresh was asked for and has not ended
    bool announced = false;    // `arrived` was called and nothing collected since
    bool silenced = false;
    Call call;
    Delivery delivery;
};

QuoteFeed::QuoteFeed(TNalvex& client, std::vector<Field> fields, std::function<void()> arrived)
    : state_(std::make_shared<State>())
{
    state_->arrived = std::move(arrived);
    std::shared_ptr<State> state = state_;
    StartThread([state, &client, fields] {
        // Under the lock, so that none comes after Silence.
        auto announce = [&state] {
            std::lock_guard<Lock> hold(state->lock);
            if (state->announced || state->silenced) return;
            state->announced = true;
            state->arrived();
        };
        int count = client.SymbolCount();
        for (;;) {
            state->wanted.Wait();
            {
                std::lock_guard<Lock> hold(state->lock);
                // Request sets `running` before it gives the wakeup, so a wakeup that finds it
                // unset has nothing to do.
                if (!state->running) continue;
                state->call = Call{PendingCall::Refresh, 0, Clock::now()};
            }
            client.Refresh();
            // Copied now, because the calls for the quotes replace the client's status.
            std::string failure =
                client.LastCallFailed() ? std::string(client.StatusMessage()) : "";
            for (int i = 0; i < count; ++i) {
                std::size_t row = static_cast<std::size_t>(i);
                {
                    std::lock_guard<Lock> hold(state->lock);
                    state->call = Call{PendingCall::Quote, row, Clock::now()};
                }
                client.SelectSymbol(i);
                Quote quote;
                ReadSelected(client, fields, quote);
                {
                    std::lock_guard<Lock> hold(state->lock);
                    state->delivery.quotes.emplace_back(row, std::move(quote));
                }
                announce();
            }
            {
                std::lock_guard<Lock> hold(state->lock);
                state->call = Call{};
                // Set in one locked step with `running`, so whoever collects `finished` can ask
                // for the next refresh at once.
                state->delivery.finished = true;
                state->delivery.refreshFailure = failure;
                state->running = false;
            }
            announce();
        }
    });
}

bool QuoteFeed::Request()
{
    {
        std::lock_guard<Lock> hold(state_->lock);
        if (state_->running) return false;
        state_->running = true;
    }
    state_->wanted.Give();
    return true;
}

void QuoteFeed::Silence()
{
    // `arrived` is called under this lock, so this waits for a call in progress to return.
    std::lock_guard<Lock> hold(state_->lock);
    state_->silenced = true;
}

bool QuoteFeed::Busy() const
{
    std::lock_guard<Lock> hold(state_->lock);
    return state_->running;
}

QuoteFeed::Call QuoteFeed::CallUnderWay() const
{
    std::lock_guard<Lock> hold(state_->lock);
    return state_->call;
}

QuoteFeed::Delivery QuoteFeed::Collect()
{
    std::lock_guard<Lock> hold(state_->lock);
    state_->announced = false;
    Delivery delivery = std::move(state_->delivery);
    // Moving leaves `finished` as it was. Without a fresh Delivery, the next collection would
    // again say that the refresh had ended.
    state_->delivery = Delivery{};
    return delivery;
}

}  // namespace nvx
