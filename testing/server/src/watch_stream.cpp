/*
 * Serves one watch as a chunked HTTP response of JSON lines. stream_watch subscribes a WatchQueue
 * to the store, writes the header, then has a WatchRun send the replayed events and after them
 * whatever the queue holds, until the deadline, a close, an overflow, a fault or a failed write.
 * Other threads may call deliver and close: they change the queue under its mutex and post the
 * timer's cancel to the strand, where the coroutine wakes and takes the events. The last chunk is
 * written unless a write failed or a fault cut the connection.
 */
#include "watch_stream.hpp"

#include "api_status.hpp"
#include "bookmark_schedule.hpp"
#include "chunk_packer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace testcluster {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Makes co_await return the error as a value, so a cancelled timer or a broken connection is
// handled in line and not by an exception.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_queued_events = 200000;
// Set again before each write, so it limits one write and not the life of the watch.
constexpr auto write_deadline = std::chrono::seconds(30);
// Framed chunks are written out once this many bytes wait, so a long replay is not held in memory
// whole; the chunk boundaries do not depend on it.
constexpr std::size_t write_out_bytes = 64 * 1024;

std::string bookmark_line(Resource resource, std::uint64_t version, bool initial_events_end) {
    const auto& info = resource_info(resource);
    // The annotations text ends in its own comma, so it can stand before resourceVersion or be
    // left empty without breaking the JSON.
    std::string annotations =
        initial_events_end ? R"("annotations":{"k8s.io/initial-events-end":"true"},)" : std::string{};
    return fmt::format(
        R"({{"type":"BOOKMARK","object":{{"apiVersion":"{}","kind":"{}","metadata":{{{}"resourceVersion":"{}"}}}}}})",
        info.group_version, info.kind, annotations, version);
}

std::string event_line(std::string_view type, const StoredObject& object) {
    std::string line;
    // With MODIFIED the wrapper takes 29 bytes and send adds a newline, so 32 extra bytes hold the
    // whole line.
    line.reserve(object.json.size() + 32);
    line += R"({"type":")";
    line += type;
    line += R"(","object":)";
    line += object.json;
    line += '}';
    return line;
}

// The line a watch with `plan` sends for `event`, if any. A change that moves an object into or
// out of the selection shows as ADDED or DELETED, as the real server shows it.
std::optional<std::string> line_for(const WatchPlan& plan, const ChangeEvent& event) {
    if (event.type == "BOOKMARK") {
        if (!plan.bookmarks) return std::nullopt;
        return bookmark_line(event.resource, event.resource_version, false);
    }
    bool now_selected = plan.selects(*event.object);
    if (event.type != "MODIFIED") return now_selected ? std::optional(event_line(event.type, *event.object)) : std::nullopt;
    // A change without a previous state counts as not selected before, so a selected object then
    // shows as ADDED.
    bool was_selected = event.previous && plan.selects(*event.previous);
    if (now_selected && was_selected) return event_line("MODIFIED", *event.object);
    if (now_selected) return event_line("ADDED", *event.object);
    // The object sent is the new state, which no longer matches the selection; the client learns
    // from it what moved the object out.
    if (was_selected) return event_line("DELETED", *event.object);
    return std::nullopt;
}

// Takes the bytes by value so that the coroutine's frame owns them until the write is done. Empty
// input succeeds without touching the connection.
asio::awaitable<bool> write_framed(TlsStream& stream, std::string framed) {
    if (framed.empty()) co_return true;
    beast::get_lowest_layer(stream).expires_after(write_deadline);
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(framed), tuple_awaitable);
    (void)written;
    co_return !error;
}

// Without the zero-length chunk the client could not tell where the next answer on a kept
// connection begins.
asio::awaitable<bool> finish(TlsStream& stream, bool keep_alive) {
    beast::get_lowest_layer(stream).expires_after(write_deadline);
    auto [error, written] = co_await asio::async_write(stream, http::make_chunk_last(), tuple_awaitable);
    (void)written;
    co_return !error && keep_alive;
}

// Announces more bytes than it sends, then closes: the client sees the body end inside a chunk.
asio::awaitable<void> cut(TlsStream& stream, const FaultRule& fault) {
    std::string partial = R"({"type":"MODIFIED","object":{"apiVersion":)";
    // The partial text has 42 bytes, so the chunk header says 22a, which is 554, and 512 bytes
    // stay owed.
    std::string bytes = fmt::format("{:x}\r\n{}", partial.size() + 512, partial);
    beast::get_lowest_layer(stream).expires_after(write_deadline);
    co_await asio::async_write(stream, asio::buffer(bytes), tuple_awaitable);
    if (fault.close_notify) {
        co_await stream.async_shutdown(tuple_awaitable);
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).close();
}

// The sending state of one watch. It is filled by position in stream_watch, and holds references,
// so the stream and the plan must outlive it.
struct WatchRun {
    TlsStream& stream;
    const WatchPlan& plan;
    std::optional<FaultRule> fault;
    std::size_t sent = 0;
    ChunkPacker packer{};

    // Finished leaves a connection on which the last chunk can still be written; after Closed
    // nothing more may be sent.
    enum class Step { Continue, Finished, Closed };

    // Queues one line; a pending watch fault is applied once enough events went out.
    asio::awaitable<Step> send(std::string line) {
        line += '\n';
        packer.write(line);
        // Counted before the fault check, so a rule with after_events 2 strikes right behind the
        // second line. Bookmarks count as well.
        ++sent;
        Step step = co_await apply_fault_if_due();
        if (step == Step::Continue && packer.framed_size() >= write_out_bytes) {
            bool written = co_await write_framed(stream, packer.take_framed());
            if (!written) step = Step::Closed;
        }
        co_return step;
    }

    // Ends the current chunk and writes everything out: the server flushes when its queue is empty.
    asio::awaitable<Step> flush() {
        packer.flush();
        bool written = co_await write_framed(stream, packer.take_framed());
        co_return written ? Step::Continue : Step::Closed;
    }

    // Sends the line of each event that concerns this watch, in order, until a send ends the
    // watch; the lines share chunks and are flushed together.
    template <typename Events>
    asio::awaitable<Step> send_events(const Events& events) {
        Step step = Step::Continue;
        for (const auto& event : events) {
            std::optional<std::string> line = line_for(plan, *event);
            if (!line) continue;
            step = co_await send(std::move(*line));
            if (step != Step::Continue) break;
        }
        // After a fault or a failed write there is nothing left to flush to, so the step is passed
        // on as it is.
        if (step == Step::Continue) {
            step = co_await flush();
        }
        co_return step;
    }

    // Also called once before the replay, so that a rule with after_events 0 strikes before the
    // first line.
    asio::awaitable<Step> apply_fault_if_due() {
        if (!fault || sent < fault->after_events) co_return Step::Continue;
        FaultRule rule = *fault;
        // Cleared first, so the rule strikes once and later sends return at the check above.
        fault.reset();
        if (rule.action != FaultAction::CutWatch && rule.action != FaultAction::ErrorEvent) co_return Step::Continue;
        // The lines queued before the fault must reach the client whole, ahead of the cut or the
        // ERROR line.
        Step flushed = co_await flush();
        if (flushed == Step::Closed) co_return Step::Closed;
        if (rule.action == FaultAction::CutWatch) {
            co_await cut(stream, rule);
            co_return Step::Closed;
        }
        // A code of 0 falls back to the rule's status; a 410 without a reason is then reported as
        // Expired.
        unsigned code = rule.code ? rule.code : rule.status;
        std::string reason = rule.reason.empty() && code == 410 ? "Expired" : rule.reason;
        packer.write(fmt::format("{{\"type\":\"ERROR\",\"object\":{}}}\n", status_json(code, reason, rule.message)));
        Step written = co_await flush();
        co_return written == Step::Continue ? Step::Finished : Step::Closed;
    }
};

}  // namespace

void WatchQueue::deliver(const EventPtr& event) {
    {
        std::lock_guard lock(queue_mutex_);
        if (closed_) return;
        // At the limit the new event is dropped and the flag set. The events already held are
        // still sent before stream_watch ends the watch.
        if (events_.size() >= max_queued_events) {
            overflowed_ = true;
        } else {
            events_.push_back(event);
        }
    }
    wake();
}

void WatchQueue::close() {
    {
        std::lock_guard lock(queue_mutex_);
        closed_ = true;
    }
    wake();
}

void WatchQueue::wake() {
    {
        std::lock_guard lock(queue_mutex_);
        // One posted wake serves for many deliveries until take clears the flag.
        if (wake_posted_) return;
        wake_posted_ = true;
    }
    // The timer may be touched only on the strand, so the cancel is posted there; the shared
    // pointer keeps the queue alive until it has run.
    asio::post(strand_, [self = shared_from_this()] { self->wakeup_.cancel(); });
}

std::deque<EventPtr> WatchQueue::take() {
    std::lock_guard lock(queue_mutex_);
    // Cleared under the same lock as the exchange, so an event that comes after it posts a new
    // wake.
    wake_posted_ = false;
    return std::exchange(events_, {});
}

bool WatchQueue::closed() const {
    std::lock_guard lock(queue_mutex_);
    return closed_;
}

bool WatchQueue::overflowed() const {
    std::lock_guard lock(queue_mutex_);
    return overflowed_;
}

void WatchRegistry::add(const std::shared_ptr<WatchQueue>& queue) {
    std::lock_guard lock(registry_mutex_);
    queues_.insert(queue);
}

void WatchRegistry::remove(const std::shared_ptr<WatchQueue>& queue) {
    std::lock_guard lock(registry_mutex_);
    queues_.erase(queue);
}

void WatchRegistry::close_all() {
    std::set<std::shared_ptr<WatchQueue>> open;
    {
        std::lock_guard lock(registry_mutex_);
        // The set is copied so that the queues are closed without holding the registry's lock, and
        // remove is not blocked meanwhile.
        open = queues_;
    }
    for (const auto& queue : open) queue->close();
}

asio::awaitable<bool> stream_watch(TlsStream& stream, WatchPlan plan, std::optional<FaultRule> fault,
                                   unsigned http_version, bool keep_alive, WatchContext context) {
    auto queue = std::make_shared<WatchQueue>(co_await asio::this_coro::executor);
    Subscription subscription = context.store.subscribe(plan.resource, plan.from, queue);

    http::response<http::empty_body> head{http::status::ok, http_version};
    head.set(http::field::content_type, "application/json");
    head.set(http::field::cache_control, "no-cache, private");
    if (fault && fault->action == FaultAction::AddHeaders)
        for (const auto& [name, value] : fault->headers) head.insert(name, value);
    head.chunked(true);
    head.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer{head};
    beast::get_lowest_layer(stream).expires_after(write_deadline);
    auto [head_error, head_bytes] = co_await http::async_write_header(stream, serializer, tuple_awaitable);
    (void)head_bytes;
    if (head_error) {
        // Undone by hand here, because the guard that does it on the other ways out is built
        // further down.
        context.store.unsubscribe(subscription.id);
        co_return false;
    }
    if (subscription.expired_message) {  // nothing was subscribed
        ChunkPacker packer;
        packer.write(fmt::format("{{\"type\":\"ERROR\",\"object\":{}}}\n",
                                 status_json(410, "Expired", *subscription.expired_message)));
        packer.flush();
        bool written = co_await write_framed(stream, packer.take_framed());
        if (!written) co_return false;
        bool reusable = co_await finish(stream, keep_alive);
        co_return reusable;
    }

    context.registry.add(queue);
    // Also runs when the server shuts down with this watch suspended and its frame is destroyed,
    // so neither the store nor the registry keeps a queue whose timer outlives the io_context.
    struct Unsubscribe {
        WatchContext& context;
        std::shared_ptr<WatchQueue> queue;
        std::uint64_t id;
        ~Unsubscribe() {
            context.registry.remove(queue);
            context.store.unsubscribe(id);
        }
    } unsubscribe{context, queue, subscription.id};
    WatchRun run{stream, plan, std::move(fault), 0, {}};
    using Step = WatchRun::Step;
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + plan.timeout;
    BookmarkSchedule bookmarks{start, deadline, context.bookmark_interval};
    Step step = co_await run.apply_fault_if_due();
    // Braced on purpose: GCC 12 miscompiles a co_await statement that is an if's unbraced body.
    if (step == Step::Continue) {
        step = co_await run.send_events(subscription.replay);
    }
    // The version the subscription was taken at: any later change arrives as a live event after it.
    if (step == Step::Continue && plan.initial_events_end) {
        step = co_await run.send(bookmark_line(plan.resource, subscription.resource_version, true));
    }
    if (step == Step::Continue) {
        // send writes out only from 64 KiB on, so without this the end marker would wait in the
        // packer.
        step = co_await run.flush();
    }

    while (step == Step::Continue) {
        std::deque<EventPtr> events = queue->take();
        bool had_events = !events.empty();
        step = co_await run.send_events(events);
        // After a turn with events the queue is looked at again, so the checks for the end are
        // reached only once a take came back empty.
        if (step != Step::Continue || had_events) continue;
        auto now = std::chrono::steady_clock::now();
        if (queue->closed() || queue->overflowed() || now >= deadline) break;
        if (plan.bookmarks && now >= bookmarks.next()) {
            // Asked of the store, not written here: it comes back as a BOOKMARK event through the
            // queue and so keeps its place among the changes.
            context.store.send_bookmark(subscription.id, plan.resource);
            bookmarks.sent(now);
            continue;
        }
        // An event queued since the empty take has posted a cancel that runs once this coroutine
        // suspends, so the wait ends at once and the event is not missed.
        queue->wakeup().expires_at(plan.bookmarks ? std::min(deadline, bookmarks.next()) : deadline);
        co_await queue->wakeup().async_wait(tuple_awaitable);
    }
    if (step == Step::Closed) co_return false;
    bool reusable = co_await finish(stream, keep_alive);
    co_return reusable;
}

}  // namespace testcluster
