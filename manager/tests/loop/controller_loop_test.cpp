/*
 * Runs a ControllerLoop against a scripted event source and checks which reconciles start, on
 * which thread, in which log span, and what the loop yields. List answers and watch events enter
 * through Script, the loop turns them into reconciles on a worker pool, and Recorder notes each
 * start and end. A collecting coroutine moves the yielded outcomes into a queue that the scenarios
 * read one by one. A fixture test calls make_loop before run, which drives the loop and the
 * scenario together on the test's own thread.
 */
#include "controller_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixtures.hpp"
#include "logging/capture_sink.hpp"

namespace controller_loop {
namespace {

namespace asio = boost::asio;
using namespace testing;
using controller::ReconcileAction;

// The API server as the watch sees it: list answers handed out in order (a list call waits
// while there is none), and one event channel that the current watch stream reads.
struct Script {
    explicit Script(asio::any_io_executor executor) : events(executor, 64), pages_added(executor) {}

    // Wakes a list call that is waiting on the timer. With no call waiting, the cancel has no
    // effect and the page stays queued for the next list call.
    void add_page(std::expected<NodeOSList, ClusterFailure> answer) {
        pages.push_back(std::move(answer));
        pages_added.cancel();
    }
    // An empty item stands for the end of the stream. The send never suspends, so the assertion
    // fails if the channel's 64 places are taken.
    void send(std::optional<StreamItem> item) { ASSERT_TRUE(events.try_send(boost::system::error_code{}, std::move(item))); }

    std::deque<std::expected<NodeOSList, ClusterFailure>> pages;
    std::vector<std::optional<std::string>> list_calls;
    std::vector<std::string> watch_calls;
    // Shared by successive streams, so an item sent between two watches stays buffered until the
    // next stream reads it.
    asio::experimental::channel<void(boost::system::error_code, std::optional<StreamItem>)> events;
    asio::steady_timer pages_added;
};

class ScriptedStream final : public EventStream {
public:
    explicit ScriptedStream(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    asio::awaitable<std::optional<StreamItem>> next() override {
        // With as_tuple an error arrives as a value instead of an exception. The item is then
        // empty, which the loop sees as a closed stream.
        auto [error, item] = co_await script_->events.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return item;
    }

private:
    std::shared_ptr<Script> script_;
};

class ScriptedSource final : public NodeOSSource {
public:
    explicit ScriptedSource(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    asio::awaitable<std::expected<NodeOSList, ClusterFailure>> list_page(std::optional<std::string> token) override {
        // Recorded before the wait, so a test can see that the loop asked for a page while that
        // call is still unanswered.
        script_->list_calls.push_back(token);
        while (script_->pages.empty()) {
            // The timer never runs out by itself; only add_page ends the wait. The surrounding
            // loop checks the queue again after each wake-up.
            script_->pages_added.expires_at(TimePoint::max());
            // A cancelled wait completes with an error, which would be thrown out of list_page
            // without as_tuple.
            co_await script_->pages_added.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        auto answer = std::move(script_->pages.front());
        script_->pages.pop_front();
        co_return answer;
    }

    // Opening a watch always succeeds here. Failures are scripted as items of the stream, and the
    // recorded version shows where the loop resumed.
    asio::awaitable<std::expected<std::unique_ptr<EventStream>, ClusterFailure>> watch(std::string version) override {
        script_->watch_calls.push_back(version);
        co_return std::make_unique<ScriptedStream>(script_);
    }

private:
    std::shared_ptr<Script> script_;
};

// One call of reconcile or of error_policy, with the span and thread seen at the moment of the
// call.
struct RunRecord {
    std::string name;
    std::optional<std::string> resource_version;
    std::string span_fields;  // "object.ref=... object.reason=..." or "" outside a span
    bool on_loop_thread;
};

// Flattens the current span into one string, the name first and then the fields in order, such as
// "reconciling object: object.ref=x object.reason=y".
std::string span_fields() {
    logging::SpanRef span = logging::current_span();
    if (!span) return "";
    std::string fields = span->name + ":";
    for (const logging::Field& field : span->fields) fields += " " + field.name + "=" + field.value;
    return fields;
}

// Records every reconcile and error_policy call; thread-safe, reconciles run on the workers.
class Recorder {
public:
    void started(const crd::NodeOS& object) {
        std::lock_guard lock(runs_lock_);
        runs_.push_back({*object.metadata.name, object.metadata.resource_version, span_fields(),
                         std::this_thread::get_id() == loop_thread});
        // Runs are counted by object name alone, so two objects of the same name in different
        // namespaces would count as an overlap.
        int& running = running_[*object.metadata.name];
        // The flag stays set once two runs of one name have overlapped, so a test can check it
        // after everything has ended.
        if (++running > 1) overlaps_ = true;
        ++running_total_;
        most_at_once_ = std::max(most_at_once_, running_total_);
    }
    void ended(const crd::NodeOS& object) {
        std::lock_guard lock(runs_lock_);
        --running_[*object.metadata.name];
        --running_total_;
    }
    // Returns a copy made under the lock, so the caller can walk through it while workers add more
    // runs.
    std::vector<RunRecord> runs() const {
        std::lock_guard lock(runs_lock_);
        return runs_;
    }
    bool overlapped() const {
        std::lock_guard lock(runs_lock_);
        return overlaps_;
    }
    int most_at_once() const {
        std::lock_guard lock(runs_lock_);
        return most_at_once_;
    }

    // Taken where the recorder is constructed. That is the thread of the test body, which also
    // runs the io_context, so it identifies the loop's thread.
    std::thread::id loop_thread = std::this_thread::get_id();

private:
    mutable std::mutex runs_lock_;
    std::vector<RunRecord> runs_;
    std::map<std::string, int> running_;
    int running_total_ = 0;
    int most_at_once_ = 0;
    bool overlaps_ = false;
};

// The timer uses the executor of the calling coroutine, so a reconcile resumes on a worker and a
// scenario on the loop's thread.
asio::awaitable<void> sleep_for(nanoseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Checks the condition every millisecond and has no limit of its own; the ten seconds in run() end
// a wait that never succeeds. The condition is held by reference and must live until the wait is
// over, which a lambda written inside the co_await expression does.
asio::awaitable<void> until(const std::function<bool()>& condition) {
    while (!condition()) {
        co_await sleep_for(1ms);
    }
}

// A loop on this thread's io_context with two workers, a real clock and no back-off pauses.
class LoopHarness : public ::testing::Test {
protected:
    using Behaviour = std::function<ReconcileResult(const crd::NodeOS&, int run_number)>;

    // The sink is shared by the whole process, so lines from earlier tests are removed before they
    // can be counted here.
    void SetUp() override { logging::install_capture_sink().clear(); }

    // No reconcile may resume once the recorder is gone.
    void TearDown() override {
        // Members are destroyed in reverse order, so the recorder would go before the pool.
        // Stopping drops reconciles that have not resumed, and joining waits for handlers that are
        // still running.
        workers.stop();
        workers.join();
    }

    // Each reconcile takes `run_time`, logs one line and returns what `behaviour` says.
    void make_loop(Behaviour behaviour, nanoseconds run_time = 1ms, ReconcileAction policy = {}) {
        auto reconcile = [this, behaviour, run_time](controller::SharedNodeOS object,
                                                     controller::SharedData) -> asio::awaitable<ReconcileResult> {
            recorder.started(*object);
            // The wait gives up the worker thread, so more reconciles can be in progress than
            // there are workers.
            co_await sleep_for(run_time);
            logging::info("up_manager::controller", "reconciling {}", *object->metadata.name);
            // Counts the runs started so far across all objects, not those of this object. With
            // two objects running side by side, both may see the number 2, so a behaviour that
            // depends on it needs a scenario with one object.
            const int run_number = static_cast<int>(recorder.runs().size());
            // Noted before the result is returned, because the loop may start the next run of the
            // same object as soon as it has the result, and that must not look like an overlap.
            recorder.ended(*object);
            co_return behaviour(*object, run_number);
        };
        auto error_policy = [this, policy](controller::SharedNodeOS object, const controller::Error&,
                                           controller::SharedData) {
            policy_calls.push_back({*object->metadata.name, object->metadata.resource_version, span_fields(),
                                    std::this_thread::get_id() == recorder.loop_thread});
            logging::error("up_manager::controller", "Reconcile error");
            return policy;
        };
        // The random number 0.0 makes each back-off delay zero, so retries after a watch failure
        // do not slow the tests down.
        loop.emplace(context.get_executor(),
                     LoopParts{std::make_unique<ScriptedSource>(script), reconcile, error_policy, nullptr,
                               workers.get_executor(), std::make_shared<SteadyClock>(),
                               std::make_shared<FixedRandom>(0.0)});
    }

    // Runs `body` on the loop's thread while the loop runs; fails the test if it takes longer
    // than ten seconds.
    void run(std::function<asio::awaitable<void>()> body) {
        // The collector runs beside the scenario for as long as the context does, so the loop
        // keeps being asked for outcomes even while the scenario sleeps.
        asio::co_spawn(context, collect_outcomes(), asio::detached);
        bool finished = false;
        // A fault in the scenario is thrown again from the handler, leaves run_for and fails the
        // test instead of being lost. The function object stays in this frame, so the captures of
        // the scenario's lambda remain valid while its coroutine runs.
        asio::co_spawn(context, body(), [this, &finished](std::exception_ptr fault) {
            if (fault) std::rethrow_exception(fault);
            finished = true;
            // The loop and the collector always have work pending, so without this stop each test
            // would last the full ten seconds.
            context.stop();
        });
        context.run_for(10s);
        EXPECT_TRUE(finished) << "the scenario did not finish in time";
    }

    // Moves outcomes from the loop into the queue that next() empties. Both run on the loop's
    // thread, so the queue needs no lock.
    asio::awaitable<void> collect_outcomes() {
        for (;;) {
            std::optional<Outcome> outcome = co_await loop->next();
            EXPECT_EQ(logging::current_span(), nullptr) << "outcomes are handled outside any span";
            collected.push_back(std::move(*outcome));
        }
    }

    // The next outcome in the order the loop yielded them.
    asio::awaitable<Outcome> next() {
        co_await until([this] { return !collected.empty(); });
        Outcome outcome = std::move(collected.front());
        collected.pop_front();
        co_return outcome;
    }

    asio::io_context context;
    // Declared after the context because its channel and timer are built on the context's
    // executor.
    std::shared_ptr<Script> script = std::make_shared<Script>(context.get_executor());
    asio::thread_pool workers{2};
    Recorder recorder;
    std::vector<RunRecord> policy_calls;  // touched on the loop's thread only
    // Empty until make_loop, since each test supplies its own behaviour, run time and policy.
    std::optional<ControllerLoop> loop;
    std::deque<Outcome> collected;
};

// True only for a WatchFailed that holds the given kind. A success or another error, such as
// ReconcileFailed, gives false.
template <class Kind>
bool watch_failed_with(const Outcome& outcome) {
    if (outcome) return false;
    const auto* watch_failed = std::get_if<WatchFailed>(&outcome.error());
    return watch_failed != nullptr && std::holds_alternative<Kind>(watch_failed->failure);
}

ReconcileResult await_change(const crd::NodeOS&, int) { return ReconcileAction::await_change(); }

const std::string span_of_web =
    "reconciling object: object.ref=NodeOS.v1.upgrade.nodeos.dev/web.default object.reason=";

// The first page carries the token "more" and no version, and the second carries version 5 and no
// token. The loop therefore lists twice and watches from 5. The second page is held back until it
// is asked for, which leaves time to see that "web" does not start early.
TEST_F(LoopHarness, objects_listed_before_start_run_once_after_the_full_list_in_parallel_and_in_their_span) {
    make_loop(await_change, 50ms);
    script->add_page(page({nodeos("web")}, std::nullopt, "more"));
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(context, [&]() -> asio::awaitable<void> {
            co_await until([&] { return script->list_calls.size() == 2; });
            co_await sleep_for(20ms);
            EXPECT_TRUE(recorder.runs().empty()) << "nothing runs before the list is complete";
            script->add_page(page({nodeos("api")}, "5"));
        }, asio::detached);

        Outcome first = co_await next();
        Outcome second = co_await next();
        EXPECT_TRUE(first && second);
        // Time for an unwanted third run to appear before the counts are checked.
        co_await sleep_for(50ms);
    });

    EXPECT_EQ(script->list_calls, (std::vector<std::optional<std::string>>{std::nullopt, "more"}));
    EXPECT_EQ(script->watch_calls, std::vector<std::string>{"5"});
    auto runs = recorder.runs();
    ASSERT_EQ(runs.size(), 2u) << "each object once; no delay means no further run";
    for (const RunRecord& run : runs) {
        EXPECT_FALSE(run.on_loop_thread);
        EXPECT_EQ(run.span_fields, "reconciling object: object.ref=NodeOS.v1.upgrade.nodeos.dev/" + run.name +
                                       ".default object.reason=object updated");
    }
    // Each run lasts 50 ms, long enough for the two to be in progress together.
    EXPECT_EQ(recorder.most_at_once(), 2);
    // Every line the reconcile logs carries the span, although it resumed on a worker thread.
    int reconcile_lines = 0;
    for (const std::string& line : logging::install_capture_sink().lines()) {
        if (line.find("up_manager::controller: reconciling") == std::string::npos) continue;
        ++reconcile_lines;
        EXPECT_NE(line.find(" INFO reconciling object{object.ref=NodeOS.v1.upgrade.nodeos.dev/"), std::string::npos)
            << line;
    }
    EXPECT_EQ(reconcile_lines, 2);
}

// The run of version 1 lasts 100 ms, and versions 6 and 7 arrive meanwhile. Both changes lead to a
// single second run: its outcome names version 6, which made the request, but the object it
// receives is version 7.
TEST_F(LoopHarness, change_during_run_runs_again_after_it_with_the_newest_copy_and_never_in_parallel) {
    make_loop(await_change, 100ms);
    script->add_page(page({nodeos("web")}, "5"));
    run([&]() -> asio::awaitable<void> {
        // The first run must have started before the changes are sent, otherwise it could already
        // read the newer copy.
        co_await until([&] { return recorder.runs().size() == 1 && !script->watch_calls.empty(); });
        script->send(StreamItem(crd::Modified<crd::NodeOS>{nodeos("web", "default", "6")}));
        script->send(StreamItem(crd::Modified<crd::NodeOS>{nodeos("web", "default", "7")}));

        Outcome first = co_await next();
        Outcome second = co_await next();
        EXPECT_TRUE(first && second);
        EXPECT_EQ(first->ref.resource_version, "1");
        EXPECT_EQ(second->ref.resource_version, "6") << "the request that waited";
    });
    auto runs = recorder.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].resource_version, "7") << "a run reads the newest copy in the cache";
    EXPECT_FALSE(recorder.overlapped());
}

TEST_F(LoopHarness, a_failed_run_calls_error_policy_on_the_loop_thread_in_its_span_before_its_outcome) {
    // Only the first run fails. Its number is reliable here because the scenario has a single
    // object.
    auto fail_first = [](const crd::NodeOS& object, int run_number) -> ReconcileResult {
        if (run_number == 1) return std::unexpected(controller::Error(controller::NamespaceNotFound{*object.metadata.name}));
        return ReconcileAction::await_change();
    };
    // The policy asks for another run after 10 ms, which the loop starts with the reason "error
    // policy requested retry".
    make_loop(fail_first, 1ms, ReconcileAction::requeue(10ms));
    script->add_page(page({nodeos("web")}, "5"));
    run([&]() -> asio::awaitable<void> {
        Outcome failed = co_await next();
        // The error may be read only when the outcome holds one, so a success gives a null pointer
        // and fails the next check.
        auto* reconcile_failed = failed ? nullptr : std::get_if<ReconcileFailed>(&failed.error());
        EXPECT_NE(reconcile_failed, nullptr);
        if (reconcile_failed) {
            EXPECT_EQ(reconcile_failed->ref.name, "web");
        }
        EXPECT_EQ(policy_calls.size(), 1u) << "error_policy ran before the outcome was yielded";

        Outcome retried = co_await next();
        EXPECT_TRUE(retried);
    });
    ASSERT_EQ(policy_calls.size(), 1u);
    EXPECT_TRUE(policy_calls[0].on_loop_thread);
    EXPECT_EQ(policy_calls[0].span_fields, span_of_web + "object updated");
    auto runs = recorder.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].span_fields, span_of_web + "error policy requested retry");
    bool policy_line_in_span = false;
    for (const std::string& line : logging::install_capture_sink().lines()) {
        if (line.find("Reconcile error") != std::string::npos) {
            policy_line_in_span = line.find("ERROR reconciling object{") != std::string::npos;
        }
    }
    EXPECT_TRUE(policy_line_in_span);
}

// "web" asks for a new run after 30 ms but is deleted first, so the scheduled request finds no
// object. It must be reported once and not be scheduled again.
TEST_F(LoopHarness, deleting_an_object_with_a_scheduled_requeue_gives_object_missing_once) {
    auto requeue = [](const crd::NodeOS& object, int) -> ReconcileResult {
        if (object.metadata.name == "web") return ReconcileAction::requeue(30ms);
        return ReconcileAction::await_change();
    };
    make_loop(requeue);
    script->add_page(page({nodeos("web")}, "5"));
    run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await next());
        script->send(StreamItem(crd::Deleted<crd::NodeOS>{nodeos("web", "default", "6")}));
        Outcome missing = co_await next();
        auto* object_missing = missing ? nullptr : std::get_if<ObjectMissing>(&missing.error());
        EXPECT_NE(object_missing, nullptr);
        if (object_missing) {
            EXPECT_EQ(object_missing->ref.name, "web");
        }

        // More than three times the requeue delay, so a repeated request for "web" would put its
        // outcome ahead of the one for "api".
        co_await sleep_for(100ms);
        script->send(StreamItem(crd::Added<crd::NodeOS>{nodeos("api", "default", "7")}));
        Outcome other = co_await next();
        EXPECT_TRUE(other) << "no second ObjectMissing";
        if (other) {
            EXPECT_EQ(other->ref.name, "api");
        }
    });
    // One run each for "web" and "api"; the missing object did not reach reconcile.
    EXPECT_EQ(recorder.runs().size(), 2u);
}

// Three lists are expected: the failed one, its retry and the one after the expiry. The watches
// start from 5, the version of the list, from 8, the version of the bookmark, and from 9, the
// version of the new list.
TEST_F(LoopHarness, watch_failures_are_yielded_and_the_watch_relists_or_resumes_as_each_requires) {
    make_loop(await_change);
    script->add_page(std::unexpected(transport_failure()));
    script->add_page(page({nodeos("web")}, "5"));
    run([&]() -> asio::awaitable<void> {
        Outcome list_failed = co_await next();
        EXPECT_TRUE(watch_failed_with<ListFailed>(list_failed));
        EXPECT_TRUE(co_await next());

        // Closed by the server: a new watch at once from the last version, without a list.
        script->send(StreamItem(crd::Bookmark{"8", {}}));
        // Sent after the bookmark in the same channel, so the loop has taken over version 8 before
        // it sees the end of the stream.
        script->send(std::nullopt);
        co_await until([&] { return script->watch_calls.size() == 2; });

        // Expired: a failure, then a full list that hands the object out again.
        script->add_page(page({nodeos("web", "default", "9")}, "9"));
        script->send(StreamItem(crd::ErrorEvent{crd::ErrorStatus{"Failure", "too old", "Expired", 410}}));
        Outcome expired = co_await next();
        EXPECT_TRUE(watch_failed_with<ErrorEvent>(expired));
        Outcome relisted = co_await next();
        EXPECT_TRUE(relisted);
        if (relisted) {
            EXPECT_EQ(relisted->ref.resource_version, "9");
        }
    });
    EXPECT_EQ(script->list_calls.size(), 3u);
    EXPECT_EQ(script->watch_calls, (std::vector<std::string>{"5", "8", "9"}));
}

TEST(LoopFatalFault, an_exception_escaping_a_reconcile_ends_the_process_with_101) {
    // The threadsafe style starts the test binary afresh for the child instead of continuing in a
    // plain fork, which matters for code that uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Context, pool and loop are built inside the scenario, so they exist only in the child
    // process that is expected to exit.
    auto scenario = [] {
        asio::io_context context;
        asio::thread_pool workers(1);
        auto script = std::make_shared<Script>(context.get_executor());
        script->add_page(page({nodeos("web")}, "5"));
        auto throwing = [](controller::SharedNodeOS, controller::SharedData) -> asio::awaitable<ReconcileResult> {
            throw std::runtime_error("boom");
            // Never reached, but it makes the lambda a coroutine. The exception is then raised
            // when the reconcile is awaited, not when it is called.
            co_return ReconcileAction::await_change();
        };
        ControllerLoop loop(context.get_executor(),
                            LoopParts{std::make_unique<ScriptedSource>(script), throwing,
                                      [](auto, const auto&, auto) { return ReconcileAction{}; }, nullptr,
                                      workers.get_executor(), std::make_shared<SteadyClock>(),
                                      std::make_shared<FixedRandom>(0.0)});
        asio::co_spawn(context, loop.next(), asio::detached);
        // If the process has not ended by then, the scenario returns normally and the death test
        // fails.
        context.run_for(10s);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(101), "fatal fault in a reconcile task: boom");
}

}  // namespace
}  // namespace controller_loop
