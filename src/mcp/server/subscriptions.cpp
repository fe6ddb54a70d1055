/*
 * Carries change announcements from the application to open server-sent event streams. publish
 * sets a bit in the slot of each stream that asked for that kind of change and then wakes it;
 * run_stream, looping on the stream's connection, waits on its slot, collects the bits and writes
 * them as JSON-RPC notifications. The hub's slot list is read and changed only under its lock,
 * while the pending bits and the retired flag are atomics that run_stream reads without it. A slot
 * is shared by the hub and the stream's Registration, so it outlives its removal from the list for
 * as long as the stream runs. Retiring the hub, the stop flag or the loss of the needed grants
 * ends a stream with a closing result; a failed write ends it silently.
 */
#include "mcp/server/subscriptions.hpp"

#include <algorithm>

#include "mcp/server/transport.hpp"

namespace quorvy::mcp::subscriptions {

namespace {

// Ties a message to the listen request whose id it carries. The acknowledgement, the notifications
// and the closing result all take their _meta from here, so the key stays the same over a stream's
// whole life.
Json subscription_meta(const Json& id) {
    Json meta = Json::object();
    meta["io.modelcontextprotocol/subscriptionId"] = id;
    return meta;
}

// Tells the client which kinds of change this stream will report. A kind that was not accepted is
// left out rather than sent as false: a plan with only tools gives {"toolsListChanged": true}.
// Documents and boards have no entries of their own, since both are reported as resource changes.
Json acknowledgement(const StreamPlan& plan) {
    Json kinds = Json::object();
    if (plan.tools) kinds["toolsListChanged"] = true;
    if (plan.resources) kinds["resourcesListChanged"] = true;
    Json params = Json::object();
    params["_meta"] = subscription_meta(plan.id);
    params["notifications"] = std::move(kinds);
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["method"] = "notifications/subscriptions/acknowledged";
    out["params"] = std::move(params);
    return out;
}

bool reads(const settings::Grants& grants, std::string_view surface) { return grants.surface(surface).read; }

}  // namespace

// The flag makes repeated sends collapse into one: the first sets full_ and returns true, and
// further ones return false until receive_for clears it. A false result loses nothing for publish,
// because the receiver has yet to take the waiting wake-up and reads the pending bits only after
// that.
bool Wake::try_send() {
    {
        std::lock_guard lock(mutex_);
        if (full_) return false;
        full_ = true;
    }
    // Notifying after the lock is released lets the woken thread take the mutex at once instead of
    // blocking on it.
    cv_.notify_one();
    return true;
}

Wake::Received Wake::receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate covers two cases: a wake-up sent before the wait began is taken at once, and a
    // spurious wake-up of the condition variable does not count as one. On a timeout full_ is
    // still false, so nothing has to be reset.
    if (!cv_.wait_for(lock, limit, [this] { return full_; })) return Received::TimedOut;
    full_ = false;
    return Received::Woken;
}

Registration::Registration(std::shared_ptr<SubscriptionHub> hub, std::shared_ptr<StreamSlot> slot)
    : hub_(std::move(hub)), slot_(std::move(slot)) {}

Registration::~Registration() {
    // Moving a Registration leaves both pointers null, so only the object that finally holds the
    // place gives it back. The check also matters inside register_stream: the moved-from temporary
    // there is destroyed while the slot list is still locked, and a call to remove at that point
    // would lock it a second time.
    if (hub_ && slot_) hub_->remove(slot_);
}

std::shared_ptr<SubscriptionHub> SubscriptionHub::create(std::chrono::milliseconds keepalive) {
    // The hub has to be owned by a shared_ptr, because register_stream calls shared_from_this,
    // which throws std::bad_weak_ptr on a hub that is not.
    return std::make_shared<SubscriptionHub>(keepalive);
}

// The limit is tested and the slot added under one lock, so two simultaneous requests cannot both
// take the last place: with three streams open the first gets the fourth place, and the second
// finds a size of 4 and gets none.
std::optional<Registration> SubscriptionHub::register_stream(bool tools, bool resources) {
    if (retired_.load()) return std::nullopt;
    auto slots = slots_.lock("subscription hub");
    if (!slots || (*slots)->size() >= MAX_STREAMS) return std::nullopt;
    auto slot = std::make_shared<StreamSlot>();
    slot->tools = tools;
    slot->resources = resources;
    (*slots)->push_back(slot);
    // The returned object keeps the hub alive as well as the slot, so a stream may go on using its
    // hub after the other owners have let go of it.
    return Registration(shared_from_this(), std::move(slot));
}

// Does no writing to any connection itself, so a slow client cannot hold up the caller. Changes
// that arrive faster than a stream writes are merged: Documents followed by Boards leaves 2 | 4 =
// 6 in pending, with a single wake-up waiting.
void SubscriptionHub::publish(ChangeKind change) {
    if (retired_.load()) return;
    auto slots = slots_.lock("subscription hub");
    if (!slots) return;
    for (const auto& slot : **slots) {
        // Documents and boards share the one resources wish, but they get separate bits below
        // because run_stream checks a separate read grant for each.
        const bool wanted = change == ChangeKind::Tools ? slot->tools : slot->resources;
        if (!wanted) continue;
        // The bit must be set before the wake-up is sent. In the other order a stream could wake,
        // find no bits and go back to waiting just before the bit arrived.
        slot->pending.fetch_or(change == ChangeKind::Tools       ? PENDING_TOOLS
                               : change == ChangeKind::Documents ? PENDING_DOCUMENTS
                                                                 : PENDING_BOARDS);
        slot->wake.try_send();
    }
}

void SubscriptionHub::retire() {
    // The flag is set before the wake-ups so that a stream woken by them sees it and closes. It is
    // also set before the lock is taken, so it holds even when the lock cannot be had.
    retired_.store(true);
    auto slots = slots_.lock("subscription hub");
    if (!slots) return;
    // Waking cuts short a wait that could otherwise last the whole keepalive time. Clearing the
    // list afterwards does not destroy slots still in use, since each stream's Registration holds
    // its own.
    for (const auto& slot : **slots) slot->wake.try_send();
    (*slots)->clear();
}

// Gives 0 both for an empty hub and when the list cannot be locked, so zero alone does not prove
// that no stream is open.
std::size_t SubscriptionHub::open_streams() {
    auto slots = slots_.lock("subscription hub");
    return slots ? (*slots)->size() : 0;
}

// Matches by pointer, not by content, so two streams with the same wishes are not confused. After
// retire has cleared the list nothing matches and the call changes nothing.
void SubscriptionHub::remove(const std::shared_ptr<StreamSlot>& slot) {
    auto slots = slots_.lock("subscription hub");
    if (!slots) return;
    std::erase(**slots, slot);
}

// Has no id member at the top level, which is what makes it a JSON-RPC notification that expects
// no answer; the subscription is named only inside _meta.
Json notification(std::string_view method, const Json& subscription_id) {
    Json params = Json::object();
    params["_meta"] = subscription_meta(subscription_id);
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["method"] = std::string(method);
    out["params"] = std::move(params);
    return out;
}

// Uses the listen request's own id as the top-level id, so this is the JSON-RPC response to that
// request. It comes last on a stream, and the request stays unanswered until then.
Json graceful_closure(const Json& subscription_id) {
    Json result = Json::object();
    result["resultType"] = "complete";
    result["_meta"] = subscription_meta(subscription_id);
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = subscription_id;
    out["result"] = std::move(result);
    return out;
}

// The blank line made by the two line feeds is what ends a server-sent event; without it the
// client would keep collecting lines and not deliver the message.
std::string event(const Json& message) { return "data: " + transport::serialize_response(message) + "\n\n"; }

// Takes the plan by value so that its Registration is destroyed on every way out, which frees the
// place in the hub. The order on the wire is the HTTP head, the acknowledgement, then
// notifications and keepalives, and last the closing result if the client is still there.
void run_stream(const Writer& writer, StreamPlan plan, const GrantsSource& grants, const std::atomic<bool>& stop) {
    // Both references point into objects that plan.registration keeps alive, so they hold for the
    // whole function.
    SubscriptionHub& hub = plan.registration.hub();
    StreamSlot& slot = plan.registration.slot();
    // The result of the write is ignored because the stream ends here whether or not the client
    // still receives the closure.
    const auto close = [&] { (void)writer(event(graceful_closure(plan.id))); };

    if (!writer(STREAM_HEAD)) return;
    if (!writer(event(acknowledgement(plan)))) return;
    // Catches a hub that was retired after the place was taken but before the loop starts, so such
    // a stream closes without waiting first.
    if (hub.retired()) return close();

    for (;;) {
        if (stop.load()) return close();
        // Setting stop does not wake the slot, so a waiting stream notices it at the next wake-up
        // or timeout, which is up to 15 seconds away with the default keepalive. Retiring the hub
        // does wake it.
        const auto received = slot.wake.receive_for(hub.keepalive());
        if (hub.retired() || stop.load()) return close();

        // Grants are read afresh in each round, after the wait, so that a change is reported under
        // the rights that hold now and not those at registration. A missing source and a source
        // without an answer both count as no read grant.
        const std::optional<settings::Grants> now = grants ? grants() : std::nullopt;
        const bool documents = now && reads(*now, "documents");
        const bool boards = now && reads(*now, "boards");
        // A stream that reports tools stays open whatever the grants say. One that reports only
        // resources closes once neither documents nor boards can be read, and keeps going while
        // one of the two can. The test also runs after a timeout, so a withdrawn grant ends a
        // quiet stream too.
        if (!plan.tools && !(plan.resources && (documents || boards))) return close();

        std::vector<std::string> lines;
        if (received == Wake::Received::Woken) {
            // Reading and clearing in one atomic step keeps a bit that is set at the same moment:
            // it is either part of this value or left for the next round. If it is taken early,
            // its wake-up still arrives and that round finds 0 and writes nothing.
            const std::uint8_t pending = slot.pending.exchange(0);
            // Each kind gives at most one line however often it was published. With pending at 7,
            // a plan for both kinds and both read grants, one tools line and one resources line
            // are written.
            if ((pending & PENDING_TOOLS) && plan.tools)
                lines.push_back(event(notification("notifications/tools/list_changed", plan.id)));
            // The bit and the grant must belong to the same surface. With pending at 2 and only
            // boards readable nothing is sent, and as the bit is already cleared the change is not
            // reported later if the documents grant returns.
            if (plan.resources && (((pending & PENDING_DOCUMENTS) && documents) || ((pending & PENDING_BOARDS) && boards)))
                lines.push_back(event(notification("notifications/resources/list_changed", plan.id)));
        } else {
            // A line that starts with a colon is a comment in the event stream format, so clients
            // ignore it. Writing it also shows whether the client is still connected during a time
            // without changes.
            lines.emplace_back(KEEPALIVE_LINE);
        }
        for (const auto& line : lines)
            if (!writer(line)) return;
        // Ends the stream straight away when the hub was retired during the writes, without
        // another round of waiting.
        if (hub.retired()) return close();
    }
}

}  // namespace quorvy::mcp::subscriptions
