// The bounded pool's waiting, with stand-in connections: arrival order, deadlines, one waiter
// woken per connection handed back, and places freed by broken or stale connections.
#include "connection_pool.hpp"

#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct FakeConnection {
    int tls = 1;
    bool alive = true;
    bool keep_alive = true;
    std::chrono::steady_clock::time_point idle_since{};

    bool reusable() const { return keep_alive; }
    bool idle_and_alive() const { return alive; }
    const int& tls_context() const { return tls; }
};

using Pool = cluster::detail::BasicConnectionPool<FakeConnection>;
using Grant = Pool::Grant;

auto far_deadline() { return std::chrono::steady_clock::now() + 30s; }

// A request's turn at the pool, as the client takes it: at once, or after waiting in line.
asio::awaitable<std::optional<Grant>> acquire(Pool& pool, int tls, std::chrono::steady_clock::time_point deadline) {
    auto attempt = pool.try_acquire(tls, co_await asio::this_coro::executor, deadline);
    if (auto* granted = std::get_if<Grant>(&attempt)) co_return std::move(*granted);
    Pool::Ticket ticket = std::get<Pool::Ticket>(std::move(attempt));
    co_await pool.wait(ticket);
    co_return pool.collect(std::move(ticket), tls);
}

// Takes what the pool grants synchronously (the pool is below its bound or has an idle connection).
Grant take_now(asio::io_context& io, Pool& pool, int tls = 1) {
    std::optional<Grant> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await acquire(pool, tls, far_deadline()); },
                   asio::detached);
    io.poll();
    io.restart();
    EXPECT_TRUE(got.has_value());
    return got ? std::move(*got) : Grant{};
}

// A request that waits for the pool and notes, once served, its name and whether it was handed a
// connection ("conn") or a place to open one in ("place") or nothing before its deadline ("timeout").
void start_waiter(asio::io_context& io, Pool& pool, std::string name, std::vector<std::string>& served,
                  std::vector<Grant>& held, std::chrono::steady_clock::time_point deadline = far_deadline()) {
    asio::co_spawn(
        io,
        [&, name, deadline]() -> asio::awaitable<void> {
            auto got = co_await acquire(pool, 1, deadline);
            if (!got) {
                served.push_back(name + ":timeout");
                co_return;
            }
            served.push_back(name + (*got ? ":conn" : ":place"));
            held.push_back(std::move(*got));
        },
        asio::detached);
    io.poll();
    io.restart();
}

void settle(asio::io_context& io) {
    io.poll();
    io.restart();
}

// A pool of one whose one place is taken, and the requests that come to wait on it.
struct PoolOfOneInUse : testing::Test {
    PoolOfOneInUse() { (void)take_now(io, pool); }

    asio::io_context io;
    Pool pool{1};
    std::vector<std::string> served;
    std::vector<Grant> held;
};

TEST(ConnectionPool, opens_up_to_the_bound_and_then_makes_requests_wait) {
    asio::io_context io;
    Pool pool(2);
    Grant first = take_now(io, pool);
    Grant second = take_now(io, pool);
    EXPECT_EQ(first, nullptr);  // places to open new connections in
    EXPECT_EQ(second, nullptr);
    std::vector<std::string> served;
    std::vector<Grant> held;
    start_waiter(io, pool, "third", served, held);
    EXPECT_TRUE(served.empty());
    EXPECT_EQ(pool.waiting_count(), 1u);
    EXPECT_EQ(pool.open_count(), 2u);

    pool.give_back(std::move(first));  // the unused place goes to the waiter, which then ends
    settle(io);
    EXPECT_EQ(served, (std::vector<std::string>{"third:place"}));
}

TEST_F(PoolOfOneInUse, connections_handed_back_serve_waiters_in_arrival_order_one_each) {
    for (const char* name : {"a", "b", "c"}) start_waiter(io, pool, name, served, held);

    pool.give_back(std::make_unique<FakeConnection>());
    settle(io);
    EXPECT_EQ(served, (std::vector<std::string>{"a:conn"}));
    EXPECT_EQ(pool.waiting_count(), 2u);

    pool.give_back(std::move(held.back()));
    settle(io);
    pool.give_back(std::move(held.back()));
    settle(io);
    EXPECT_EQ(served, (std::vector<std::string>{"a:conn", "b:conn", "c:conn"}));
    EXPECT_EQ(pool.open_count(), 1u);  // one connection served all three

    pool.give_back(std::move(held.back()));
    EXPECT_EQ(pool.idle_count(), 1u);
}

TEST_F(PoolOfOneInUse, a_waiter_still_waiting_at_its_deadline_gets_nothing_and_leaves_the_line) {
    start_waiter(io, pool, "late", served, held, std::chrono::steady_clock::now() + 20ms);
    io.run_for(2s);
    EXPECT_EQ(served, (std::vector<std::string>{"late:timeout"}));
    EXPECT_EQ(pool.waiting_count(), 0u);

    pool.give_back(std::make_unique<FakeConnection>());  // nobody waits: it stays idle
    EXPECT_EQ(pool.idle_count(), 1u);
    EXPECT_EQ(pool.open_count(), 1u);
}

TEST_F(PoolOfOneInUse, each_wait_in_a_line_ends_at_its_own_deadline_and_the_rest_keep_their_places) {
    const auto now = std::chrono::steady_clock::now();
    start_waiter(io, pool, "soon", served, held, now + 20ms);
    start_waiter(io, pool, "later", served, held, now + 60ms);
    start_waiter(io, pool, "patient", served, held);
    io.run_for(1s);
    EXPECT_EQ(served, (std::vector<std::string>{"soon:timeout", "later:timeout"}));
    EXPECT_EQ(pool.waiting_count(), 1u);

    pool.give_back(std::make_unique<FakeConnection>());
    io.restart();
    io.run();  // returns at once: an empty line arms no timer
    EXPECT_EQ(served, (std::vector<std::string>{"soon:timeout", "later:timeout", "patient:conn"}));
}

TEST_F(PoolOfOneInUse, broken_and_unused_places_are_freed_or_passed_to_the_next_waiter) {
    start_waiter(io, pool, "next", served, held);

    auto broken = std::make_unique<FakeConnection>();
    broken->keep_alive = false;
    pool.give_back(std::move(broken));
    settle(io);
    EXPECT_EQ(served, (std::vector<std::string>{"next:place"}));
    EXPECT_EQ(pool.open_count(), 1u);

    pool.give_back(Grant{});  // the place was not used (say, the connect failed)
    EXPECT_EQ(pool.open_count(), 0u);
    EXPECT_EQ(pool.idle_count(), 0u);
}

TEST(ConnectionPool, stale_idle_connections_are_replaced_in_their_own_place) {
    struct Case {
        std::string name;
        int tls_asked;
        bool alive;
        std::chrono::seconds idle_for;
        bool reused;
    };
    const Case cases[] = {
        {"live and same context", 1, true, 0s, true},
        {"closed by the server while idle", 1, false, 0s, false},
        {"made with an older TLS context", 2, true, 0s, false},
        {"idle almost as long as the pool keeps it", 1, true, cluster::detail::max_idle_time - 1s, true},
        {"idle too long", 1, true, cluster::detail::max_idle_time + 1s, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        Pool pool(1);
        (void)take_now(io, pool);
        auto connection = std::make_unique<FakeConnection>();
        connection->alive = row.alive;
        FakeConnection* idle = connection.get();
        pool.give_back(std::move(connection));
        idle->idle_since -= row.idle_for;  // the pool keeps it; age it where it lies
        Grant got = take_now(io, pool, row.tls_asked);
        EXPECT_EQ(got != nullptr, row.reused);
        EXPECT_EQ(pool.open_count(), 1u);
    }
}

TEST(ConnectionPool, a_waiter_served_before_it_got_to_wait_resumes_at_once) {
    asio::io_context io;
    Pool pool(1);
    (void)take_now(io, pool);
    auto attempt = pool.try_acquire(1, io.get_executor(), far_deadline());
    ASSERT_TRUE(std::holds_alternative<Pool::Ticket>(attempt));
    pool.give_back(std::make_unique<FakeConnection>());  // served while not yet suspended

    std::optional<Grant> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto& ticket = std::get<Pool::Ticket>(attempt);
            co_await pool.wait(ticket);
            got = pool.collect(std::move(ticket), 1);
        },
        asio::detached);
    io.run_for(2s);  // far less than its deadline
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(*got, nullptr);
}

}  // namespace

