// Benchmark of nodeos-testcluster. Starts the server with 5,000 NodeInstance objects preloaded,
// then measures (1) the server's CPU time per list of all of them, read from /proc before and after
// many lists over one keep-alive connection, and (2) with 1,000 watches open: requests per second
// over a few keep-alive connections, and how long one change takes to reach every watch.
#include "bench_support.hpp"
#include "testcluster/test_cluster.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;
// Drives one test server from a single io_context, whose coroutines advance only while main runs
// it. repeat_get and hold_watch both connect through open_connection; the first counts answers,
// the second keeps a watch open and counts the lines it receives. main measures the lists first,
// letting the context run out of work after each batch, and then opens the watches, which keep it
// busy from there on. run_until therefore runs it in slices until a counter reaches its goal or
// time is up. Socket errors come back as values, and a failed connection just ends its coroutine.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

struct Settings {
    int objects = 5000;
    int lists = 40;
    int watches = 1000;
    int request_connections = 8;
    std::chrono::seconds request_seconds{5};
    int fanout_changes = 10;
};

struct Server {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string token;
    std::string ca_pem;
};

double server_cpu_ms(int pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The process name may itself hold spaces or parentheses, so counting starts after the last
    // closing one; adding 2 also skips the blank and lands on field 3. Fields 14 and 15 are user
    // and system time.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3..13
    long user = 0, system = 0;
    fields >> user >> system;
    // Turns clock ticks into milliseconds: at 100 ticks per second, 250 ticks are 2,500 ms. One
    // tick is then 10 ms, so a figure per list needs many lists.
    return 1000.0 * static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string make_state(int objects) {
    std::string dir = fmt::format("/tmp/bench-testcluster-{}", getpid());
    std::filesystem::create_directories(dir);
    std::ofstream out(dir + "/nodes.json");
    out << R"({"items":[)";
    std::string padding(700, 'x');
    for (int i = 0; i < objects; ++i) {
        out << (i ? "," : "")
            << fmt::format(R"({{"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeInstance","metadata":{{"name":"node-{:05}",)"
                           R"("namespace":"bench","labels":{{"pool":"p{}"}},"annotations":{{"note":"{}"}}}},)"
                           R"("spec":{{"hostname":"node-{:05}.example","status":"idle","upversion":"8.1","version":"8.1","upcount":0}}}})",
                           i, i % 10, padding, i);
    }
    out << "]}";
    return dir;
}

asio::awaitable<bool> open_connection(TlsStream& stream, const Server& server) {
    auto& layer = beast::get_lowest_layer(stream);
    // One 30 s limit covers connect and handshake together, and stays in force until the caller
    // sets another.
    layer.expires_after(std::chrono::seconds(30));
    auto [connect_error] = co_await layer.async_connect(tcp::endpoint{asio::ip::make_address(server.host), server.port}, tuple_awaitable);
    if (connect_error) co_return false;
    layer.socket().set_option(tcp::no_delay(true));
    auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
    co_return !handshake_error;
}

http::request<http::empty_body> get_request(const Server& server, std::string target) {
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, server.host);
    request.set(http::field::authorization, "Bearer " + server.token);
    request.keep_alive(true);
    return request;
}

// GETs `target` `count` times over one connection; returns the bytes of the last answer.
asio::awaitable<std::size_t> repeat_get(ssl::context& tls, Server server, std::string target, int count,
                                        std::atomic<long>* done, Clock::time_point stop_at) {
    TlsStream stream{beast::tcp_stream(co_await asio::this_coro::executor), tls};
    bool connected = co_await open_connection(stream, server);
    if (!connected) co_return 0;
    // Lives outside the loop because a read may take in bytes past the current answer, which the
    // next read needs.
    beast::flat_buffer buffer;
    std::size_t last_size = 0;
    // A count of 0 or more fixes the number of requests and stop_at is ignored, so 2 with a zero
    // time point makes two. A negative count repeats until stop_at, checked before each request.
    for (int i = 0; (count < 0 || i < count) && (count >= 0 || Clock::now() < stop_at); ++i) {
        auto request = get_request(server, target);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        auto [write_error, written] = co_await http::async_write(stream, request, tuple_awaitable);
        if (write_error) break;
        http::response_parser<http::string_body> parser;
        // Lifts Beast's default limit on the body, since a list of 5,000 padded objects exceeds
        // 3.5 MB. The parser is new for each answer, as one parser reads one message.
        parser.body_limit(boost::none);
        auto [read_error, read] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
        if (read_error || parser.get().result_int() != 200) break;
        last_size = parser.get().body().size();
        if (done) done->fetch_add(1);
        (void)written;
        (void)read;
    }
    co_return last_size;
}

struct WatchCounters {
    std::atomic<int> opened{0};
    std::atomic<long> events{0};
};

asio::awaitable<void> hold_watch(ssl::context& tls, Server server, std::string target, WatchCounters& counters) {
    TlsStream stream{beast::tcp_stream(co_await asio::this_coro::executor), tls};
    bool connected = co_await open_connection(stream, server);
    if (!connected) co_return;
    auto request = get_request(server, target);
    auto [write_error, written] = co_await http::async_write(stream, request, tuple_awaitable);
    if (write_error) co_return;
    // Comes after the write so that connecting and sending stay limited to 30 s, while a watch
    // without events may wait indefinitely.
    beast::get_lowest_layer(stream).expires_never();
    beast::flat_buffer buffer;
    // A watch answer has no foreseeable end, so its body is read piece by piece into a fixed chunk
    // rather than collected.
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    auto [head_error, head] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    if (head_error) co_return;
    counters.opened.fetch_add(1);
    char chunk[8192];
    while (!parser.is_done()) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        auto [error, bytes] = co_await http::async_read_some(stream, buffer, parser, tuple_awaitable);
        // After a read, size holds the room left in the chunk: 7,892 left of 8,192 means 300 bytes
        // arrived. A watch event is one line of JSON, so counting newlines works even when an
        // event is split over two reads.
        std::string_view got(chunk, sizeof chunk - parser.get().body().size);
        for (char c : got)
            if (c == '\n') counters.events.fetch_add(1);
        // need_buffer only says that the chunk must be handed over again, which the next pass
        // does.
        if (error && error != http::error::need_buffer) break;
        (void)bytes;
    }
    (void)written;
    (void)head;
}

void run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds timeout) {
    // The condition is tested between slices of 10 ms, so something that arrives after 3 ms is
    // noticed at about 10. A timeout is not reported to the caller.
    auto deadline = Clock::now() + timeout;
    while (!done() && Clock::now() < deadline) io.run_for(std::chrono::milliseconds(10));
}

}  // namespace

int main() {
    Settings settings;
    // Filled by position, so these numbers must follow the order of the fields in Settings.
    if (bench::smoke_run()) settings = Settings{5000, 5, 100, 4, std::chrono::seconds(1), 3};

    std::string state = make_state(settings.objects);
    auto cluster = testcluster::TestCluster::start({.extra_args = {"--threads", "2"}, .state_dir = state});
    std::filesystem::remove_all(state);  // loaded; the server saves into it again at exit
    Server server;
    server.port = static_cast<unsigned short>(std::stoi(cluster.server_url().substr(cluster.server_url().rfind(':') + 1)));
    server.token = cluster.token();
    server.ca_pem = cluster.ca_pem();

    ssl::context tls{ssl::context::tls_client};
    tls.add_certificate_authority(asio::buffer(server.ca_pem));
    tls.set_verify_mode(ssl::verify_peer);
    asio::io_context io;

    // (1) Server CPU per list of all NodeInstance objects.
    std::string list_target = "/apis/upgrade.nodeos.dev/v1/namespaces/bench/nodeinstances";
    // Two lists run before the measurement, so the costs of a first list stay out of it and the
    // answer's size is known.
    auto list_future = asio::co_spawn(io, repeat_get(tls, server, list_target, 2, nullptr, {}), asio::use_future);
    io.run();
    // run leaves the context stopped once it has no work, and a stopped context runs nothing until
    // restarted.
    io.restart();
    std::size_t list_bytes = list_future.get();
    double cpu_before = server_cpu_ms(cluster.pid());
    auto started = Clock::now();
    list_future = asio::co_spawn(io, repeat_get(tls, server, list_target, settings.lists, nullptr, {}), asio::use_future);
    io.run();
    io.restart();
    list_future.get();
    double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    double cpu_ms = server_cpu_ms(cluster.pid()) - cpu_before;
    fmt::print("list of {} NodeInstance objects ({:.2f} MB): server CPU {:.2f} ms per list, wall {:.2f} ms per list ({} lists)\n",
               settings.objects, static_cast<double>(list_bytes) / 1e6, cpu_ms / settings.lists, wall_ms / settings.lists,
               settings.lists);

    // (2) Watches held open, then requests per second and change fan-out with them open.
    WatchCounters counters;
    // Starting from the current version spares the watches a replay of older changes. They follow
    // nodeoss while the requests below read a nodeinstance, so those requests cause no events.
    std::string watch_target =
        "/apis/upgrade.nodeos.dev/v1/nodeoss?watch=true&resourceVersion=" + cluster.current_resource_version();
    for (int i = 0; i < settings.watches; ++i)
        asio::co_spawn(io, hold_watch(tls, server, watch_target, counters), asio::detached);
    run_until(io, [&] { return counters.opened.load() == settings.watches; }, std::chrono::seconds(60));
    fmt::print("watches open: {} of {}\n", counters.opened.load(), settings.watches);

    std::atomic<long> requests{0};
    auto stop_at = Clock::now() + settings.request_seconds;
    std::atomic<int> finished{0};
    for (int i = 0; i < settings.request_connections; ++i)
        asio::co_spawn(io, repeat_get(tls, server, list_target + "/node-00001", -1, &requests, stop_at),
                       [&](std::exception_ptr, std::size_t) { finished.fetch_add(1); });
    run_until(io, [&] { return finished.load() == settings.request_connections; }, settings.request_seconds + std::chrono::seconds(30));
    fmt::print("GET of one object over {} keep-alive connections with {} watches open: {:.0f} requests/s\n",
               settings.request_connections, counters.opened.load(),
               static_cast<double>(requests.load()) / static_cast<double>(settings.request_seconds.count()));

    cluster.create("nodeoss", "bench",
                   R"({"metadata":{"name":"fanout"},"spec":{"opstype":"check","osversion":"8.2","concurrent":0,)"
                   R"("downloadurl":"","checksum":"","cacert":"","clientcert":"","clientkey":""}})");
    // Waits for the new object's event on the watches before the counter is reset; a late one
    // would otherwise be taken for the first change.
    run_until(io, [&] { return counters.events.load() >= counters.opened.load(); }, std::chrono::seconds(30));
    counters.events = 0;
    double total_fanout_ms = 0;
    for (int change = 0; change < settings.fanout_changes; ++change) {
        // The counter keeps rising across changes, so the goal does too: with 1,000 watches the
        // third change is complete at 3,000.
        long target = static_cast<long>(counters.opened.load()) * (change + 1);
        auto change_started = Clock::now();
        // The number goes from 0 at creation to 1, 2, 3 and so on, so each patch really changes
        // the object and has an event to send.
        cluster.patch_merge("nodeoss", "bench", "fanout", fmt::format(R"({{"spec":{{"concurrent":{}}}}})", change + 1));
        run_until(io, [&] { return counters.events.load() >= target; }, std::chrono::seconds(30));
        total_fanout_ms += std::chrono::duration<double, std::milli>(Clock::now() - change_started).count();
    }
    fmt::print("one change reaches all {} watches in {:.1f} ms on average ({} changes, incl. the PATCH round trip)\n",
               counters.opened.load(), total_fanout_ms / settings.fanout_changes, settings.fanout_changes);
    // The server has to exit before the folder is removed, because its last save would otherwise
    // leave files behind.
    cluster.stop();
    std::filesystem::remove_all(state);
    return 0;
}
