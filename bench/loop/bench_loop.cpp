// Benchmark of the controller loop without an API server: an in-process source lists the
// objects and then holds an idle watch, and a stand-in reconcile sleeps 5 ms and asks for a
// requeue after 3 s.
//
//   cadence: 1,000 NodeOS in 1,000 namespaces. Every run of an object must start 3 s plus the
//            previous run's time after that run started, within 50 ms; the loop's thread (the
//            main thread: watch, schedule, outcome lines) must use less than 5% of one core.
//   memory:  resident memory of the process with 10,000 NodeOS objects in the cache.
//
// NODEOS_BENCH_SMOKE=1 shortens the cadence run to one requeue cycle and lists fewer objects.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include "bench_support.hpp"
#include "controller_loop.hpp"
#include "logging/logger.hpp"
#include "outcome_text.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using controller_loop::TimePoint;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds run_time = 5ms;
constexpr std::chrono::nanoseconds requeue_after = 3s;

// Outcome lines are formatted as in production and then dropped.
class DiscardingSink final : public logging::Sink {
public:
    bool write(std::string_view) override { return true; }
};

crd::NodeOS sample_object(int index) {
    crd::NodeOS object;
    const std::string suffix = std::to_string(index);
    object.metadata.name = "nodeos-" + suffix;
    object.metadata.namespace_name = "tenant-" + suffix;
    object.metadata.resource_version = std::to_string(100000 + index);
    // Zeros fill the last group up to 12 characters, so index 42 gives ten zeros and then 42. The
    // min keeps the unsigned subtraction from wrapping for a longer suffix.
    object.metadata.uid = "6f1c9a4e-2b7d-4c3a-9e51-" + std::string(12 - std::min<std::size_t>(12, suffix.size()), '0') + suffix;
    object.metadata.generation = 1;
    object.metadata.creation_timestamp = "2026-12-16T01:00:00Z";
    object.metadata.labels = std::map<std::string, std::string>{{"app.kubernetes.io/part-of", "nodeos"}};
    object.spec.opstype = "update";
    object.spec.osversion = "8.2.0";
    object.spec.concurrent = 2;
    object.spec.downloadurl = "https://images.example.invalid/os/8.2.0/image.tar";
    object.spec.checksum = "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    return object;
}

class ListThenIdle final : public controller_loop::NodeOSSource {
public:
    explicit ListThenIdle(int objects) : objects_(objects) {}

    asio::awaitable<std::expected<controller_loop::NodeOSList, controller_loop::ClusterFailure>> list_page(
        std::optional<std::string> token) override {
        // The token is the index of the next object. With 1,000 objects the first page holds 0 to
        // 499 and gives token 500; the second holds the rest and gives none, which ends the list.
        const int first = token ? std::stoi(*token) : 0;
        const int end = std::min(objects_, first + 500);
        controller_loop::NodeOSList page;
        for (int index = first; index < end; ++index) page.items.push_back(sample_object(index));
        if (end < objects_) page.metadata.continue_token = std::to_string(end);
        page.metadata.resource_version = "200000";
        co_return page;
    }

    asio::awaitable<std::expected<std::unique_ptr<controller_loop::EventStream>, controller_loop::ClusterFailure>>
    watch(std::string) override {
        co_return std::make_unique<IdleStream>();
    }

private:
    class IdleStream final : public controller_loop::EventStream {
    public:
        asio::awaitable<std::optional<controller_loop::StreamItem>> next() override {
            // A timer set to the largest time point does not fire, so the stream stays open
            // without events. as_tuple returns a cancelled wait as a value, not an exception, and
            // the stream then ends.
            asio::steady_timer never(co_await asio::this_coro::executor, TimePoint::max());
            co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return std::nullopt;
        }
    };

    int objects_;
};

// Start and end of every run, per object.
class RunLog {
public:
    void record(const std::string& name, TimePoint started, TimePoint ended) {
        std::lock_guard lock(runs_lock_);
        runs_[name].push_back({started, ended});
    }
    std::map<std::string, std::vector<std::pair<TimePoint, TimePoint>>> take() {
        std::lock_guard lock(runs_lock_);
        return std::move(runs_);
    }

private:
    std::mutex runs_lock_;
    std::map<std::string, std::vector<std::pair<TimePoint, TimePoint>>> runs_;
};

double thread_cpu_seconds() {
    timespec now{};
    // This clock counts the calling thread alone, so the pool's work is left out. Both readings of
    // a difference must come from the same thread.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long resident_kib() {
    long pages_total = 0;
    long pages_resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        // The second field is the resident size in pages. With 4,096-byte pages, 25,000 of them
        // give 100,000 KiB; an unreadable file gives 0.
        if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(statm);
    }
    return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

controller_loop::LoopParts parts(int objects, asio::thread_pool& workers, RunLog* log) {
    auto reconcile = [log](controller::SharedNodeOS object,
                           controller::SharedData) -> asio::awaitable<controller_loop::ReconcileResult> {
        const TimePoint started = Clock::now();
        // The timer suspends the coroutine instead of blocking a worker, so many runs can overlap
        // on few threads. Without a log no requeue is asked for, and with the watch idle nothing
        // starts a second run.
        if (log != nullptr) {
            asio::steady_timer sleep(co_await asio::this_coro::executor, run_time);
            co_await sleep.async_wait(asio::use_awaitable);
            // The end is taken after the sleep, just before the requeue is returned. The name is
            // dereferenced unchecked because sample_object sets it on each object.
            log->record(*object->metadata.name, started, Clock::now());
            co_return controller::ReconcileAction::requeue(requeue_after);
        }
        co_return controller::ReconcileAction::await_change();
    };
    auto error_policy = [](controller::SharedNodeOS, const controller::Error&, controller::SharedData) {
        return controller::ReconcileAction::requeue(2s);
    };
    return controller_loop::LoopParts{std::make_unique<ListThenIdle>(objects), reconcile, error_policy, nullptr,
                                      workers.get_executor(), std::make_shared<controller_loop::SteadyClock>(),
                                      std::make_shared<controller_loop::SystemRandomSource>()};
}

// Runs the loop on this thread for `duration`, logging every outcome; returns the CPU seconds
// this thread used.
double run_loop(asio::io_context& context, controller_loop::ControllerLoop& loop, std::chrono::nanoseconds duration,
                std::size_t* outcomes) {
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto outcome = co_await loop.next();
            controller_loop::log_outcome(*outcome);
            ++*outcomes;
        }
    }, asio::detached);
    // co_spawn from outside the context only queues the coroutine, so the work of listing falls
    // inside run_for and is counted. The coroutine loops without end; the duration is what stops
    // it.
    const double cpu_before = thread_cpu_seconds();
    context.run_for(duration);
    return thread_cpu_seconds() - cpu_before;
}

bool cadence(bool smoke) {
    const int objects = 1000;
    // 3.5 s leaves room for one cycle: a run from 0 to about 5 ms, the next at about 3.005 s, and
    // the one after that not before 6 s.
    const std::chrono::nanoseconds duration = smoke ? std::chrono::nanoseconds(3500ms) : std::chrono::nanoseconds(20s);
    asio::io_context context(1);
    // hardware_concurrency may return 0 when the number is unknown, and the pool needs at least
    // one thread.
    asio::thread_pool workers(std::max(1u, std::thread::hardware_concurrency()));
    RunLog log;
    controller_loop::ControllerLoop loop(context.get_executor(), parts(objects, workers, &log));
    std::size_t outcomes = 0;
    const double loop_cpu = run_loop(context, loop, duration, &outcomes);
    const double wall = std::chrono::duration<double>(duration).count();

    std::vector<double> lateness_ms;
    for (const auto& [name, runs] : log.take()) {
        // Starts at 1 because the first run has no predecessor. If run 0 ended at 5 ms and run 1
        // started at 3,012 ms, the lateness is 7 ms; an early start gives a negative value.
        for (std::size_t i = 1; i < runs.size(); ++i) {
            const auto expected = runs[i - 1].second + requeue_after;
            lateness_ms.push_back(std::chrono::duration<double, std::milli>(runs[i].first - expected).count());
        }
    }
    std::sort(lateness_ms.begin(), lateness_ms.end());
    const double cpu_percent = 100.0 * loop_cpu / wall;
    // After sorting, the earliest start is in front and the latest at the back, so -60 ms and 12
    // ms give 60.
    const double worst = lateness_ms.empty() ? 0.0 : std::max(std::abs(lateness_ms.front()), lateness_ms.back());
    const double p99 = lateness_ms.empty() ? 0.0 : lateness_ms[lateness_ms.size() * 99 / 100];
    std::printf("cadence: %d objects, %.1f s, %zu outcomes, %zu requeued runs\n", objects, wall, outcomes,
                lateness_ms.size());
    std::printf("  requeue start vs 3 s after the previous run ended: p99 %.2f ms, worst %.2f ms (limit 50 ms)\n", p99,
                worst);
    std::printf("  loop thread CPU: %.3f s in %.1f s = %.2f%% of one core (limit 5%%)\n", loop_cpu, wall, cpu_percent);
    // Without requeued runs both lateness figures are 0, so an empty list has to count as a
    // failure.
    const bool ok = !lateness_ms.empty() && worst <= 50.0 && cpu_percent < 5.0;
    if (!ok) std::printf("  FAILED\n");
    return ok;
}

void memory(bool smoke) {
    const int objects = smoke ? 2000 : 10000;
    asio::io_context context(1);
    asio::thread_pool workers(std::max(1u, std::thread::hardware_concurrency()));
    const long before = resident_kib();
    controller_loop::ControllerLoop loop(context.get_executor(), parts(objects, workers, nullptr));
    std::size_t outcomes = 0;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        // With one run per object, this count shows when all have been reconciled. Stopping the
        // context then ends run_for early; 60 s is only the upper bound.
        while (outcomes < static_cast<std::size_t>(objects)) {
            co_await loop.next();
            ++outcomes;
        }
        context.stop();
    }, asio::detached);
    context.run_for(60s);
    // Read while the loop is still alive. A growth of 20,000 KiB over 10,000 objects is printed as
    // 2,048 bytes each.
    const long after = resident_kib();
    std::printf("memory: %d NodeOS cached and reconciled once: resident %ld KiB (%ld KiB before the loop, "
                "+%ld KiB, %.0f bytes per object)\n",
                objects, after, before, after - before,
                1024.0 * static_cast<double>(after - before) / objects);
}

}  // namespace

int main() {
    const bool smoke = bench::smoke_run();
    if (!logging::install(std::make_unique<DiscardingSink>(), false)) return 1;
    const bool ok = cadence(smoke);
    memory(smoke);
    return ok ? 0 : 1;
}
