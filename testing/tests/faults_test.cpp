// Fault rules and the request log, seen from a client.
#include "test_support.hpp"
#include "testcluster/test_cluster.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace testcluster {
namespace {

using namespace test;
constexpr std::string_view ni = "nodeinstances";

// The four GETs must run in this order: two use up the count of 2, the third shows the rule is
// spent, and the last tests a second rule. The create call comes before the first rule, which
// matches GET alone.
TEST(Faults, a_respond_rule_answers_the_next_n_matching_requests_with_any_bytes) {
    auto cluster = TestCluster::start();
    cluster.create(ni, "a", node_json("n1"));
    // "\xff<html>" in base64: a body that is neither UTF-8 nor JSON.
    cluster.add_fault(fmt::format(R"({{"method":"GET","path":"{}","match":"exact","count":2,"status":502,)"
                                  R"("body_base64":"/zxodG1sPg==","content_type":"text/html"}})",
                                  collection_path(ni, "a")));
    // Both rounds expect the same 502. With count 2, rounds 0 and 1 consume the rule, so the GET
    // after the loop reaches the real handler and gets 200.
    for (int i = 0; i < 2; ++i) {
        HttpAnswer answer = cluster.request("GET", collection_path(ni, "a"));
        EXPECT_EQ(answer.status, 502u);
        EXPECT_EQ(answer.body, "\xff<html>");
        EXPECT_EQ(answer.content_type, "text/html");
    }
    EXPECT_EQ(cluster.request("GET", collection_path(ni, "a")).status, 200u);
    // Exact matching leaves the object path alone.
    cluster.add_fault(fmt::format(R"({{"path":"{}","match":"exact","status":500}})", collection_path(ni, "a")));
    // The second rule names no method, so it would apply to a GET as well. The path alone keeps
    // this request out of its reach.
    EXPECT_EQ(cluster.request("GET", object_path(ni, "a", "n1")).status, 200u);
}

// Both rules share the prefix /apis/, so the method and the watch flag decide which of them takes
// a request. Posting them as one array installs them together.
TEST(Faults, rules_match_by_method_prefix_and_watch_flag) {
    auto cluster = TestCluster::start();
    cluster.create(ni, "a", node_json("n1"));
    // A count of -1 keeps the PATCH rule in force, which the two 403 answers below rely on. A rule
    // without a count serves one matching request, as the watch rule does here.
    cluster.add_fault(R"([{"method":"PATCH","path":"/apis/","count":-1,"status":403,"reason":"Forbidden","message":"no"},
                          {"path":"/apis/","watch":true,"status":500,"message":"watch refused"}])");
    HttpAnswer patch = cluster.request("PATCH", object_path(ni, "a", "n1"), "{}", "application/merge-patch+json");
    EXPECT_EQ(patch.status, 403u);
    auto status = parse(patch.body);
    EXPECT_EQ(text_at(status, {"reason"}), "Forbidden");
    EXPECT_EQ(text_at(status, {"message"}), "no");
    // The rule gives no code of its own, so the Status body repeats the HTTP status, 403. text_at
    // returns the JSON number as text, hence the string comparison.
    EXPECT_EQ(text_at(status, {"code"}), "403");
    EXPECT_EQ(cluster.request("PATCH", object_path(ni, "a", "n1"), "{}", "application/merge-patch+json").status, 403u);
    // This GET must neither match the watch rule nor use it up, since the next request, the same
    // path with watch=true, still expects its 500.
    EXPECT_EQ(cluster.request("GET", collection_path(ni, "a")).status, 200u);  // not a watch
    EXPECT_EQ(cluster.request("GET", collection_path(ni, "a") + "?watch=true").status, 500u);
    // The PATCH rule never runs out by itself, so without this call the last request would get 403
    // again. An empty merge patch is valid and changes nothing, which makes 200 the normal answer.
    cluster.clear_faults();
    EXPECT_EQ(cluster.request("PATCH", object_path(ni, "a", "n1"), "{}", "application/merge-patch+json").status, 200u);
}

// The value 70000 does not fit in 16 bits, where it would wrap to 4464. The test thus shows that
// the body's code is carried in a wider type and apart from the HTTP status.
TEST(Faults, a_status_code_in_the_body_may_differ_from_the_http_status) {
    auto cluster = TestCluster::start();
    cluster.add_fault(R"({"path":"/apis/","status":404,"code":70000,"reason":"NotFound"})");
    HttpAnswer answer = cluster.request("GET", collection_path(ni, "a"));
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(text_at(parse(answer.body), {"code"}), "70000");
}

TEST(Faults, retry_after_seconds_sets_the_wait_of_a_429_or_leaves_it_out) {
    // Leaving retry_after_seconds out and setting it to null are different things for a throttle:
    // the first gives a header of 1, the second gives no header. For a rule with a status, leaving
    // it out gives no header.
    struct Row {
        const char* name;
        const char* rule;
        const char* content_type;
        const char* retry_after;  // empty: no header
        const char* retry_after_in_details;  // empty: a body without that detail
    };
    const Row rows[] = {
        {"flow control, one second by default", R"({"action":"throttle"})", "text/plain; charset=utf-8", "1", ""},
        {"flow control, the wait given", R"({"action":"throttle","retry_after_seconds":7})", "text/plain; charset=utf-8",
         "7", ""},
        {"flow control without the header", R"({"action":"throttle","retry_after_seconds":null})",
         "text/plain; charset=utf-8", "", ""},
        {"a Status with the wait", R"({"status":429,"reason":"TooManyRequests","retry_after_seconds":3})",
         "application/json", "3", "3"},
        {"a Status without it", R"({"status":429,"reason":"TooManyRequests"})", "application/json", "", ""},
    };
    // One server serves the whole table. Rows do not disturb each other because a rule without a
    // count is spent by the single request that follows it.
    auto cluster = TestCluster::start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        cluster.add_fault(row.rule);
        HttpAnswer answer = cluster.request("GET", collection_path(ni, "a"));
        EXPECT_EQ(answer.status, 429u);
        EXPECT_EQ(answer.content_type, row.content_type);
        std::string retry_after;
        // The string stays empty when the header is absent, so the one comparison below covers
        // both the rows that expect a wait and those that expect none.
        for (const auto& [name, value] : answer.headers)
            if (name == "Retry-After") retry_after = value;
        EXPECT_EQ(retry_after, row.retry_after);
        // The throttle rows answer in plain text, which would not parse as JSON, so only the
        // Status rows go on to the body checks.
        if (std::string_view(row.content_type) != "application/json") continue;
        auto status = parse(answer.body);
        const auto* details = status.as_object().if_contains("details");
        // if_contains gives a null pointer when the body has no details at all, and that counts as
        // an empty wait, as the last row expects.
        EXPECT_EQ(details ? text_at(*details, {"retryAfterSeconds"}) : "", row.retry_after_in_details);
    }
}

// An add_headers rule decorates an answer instead of replacing it. The PATCH must therefore still
// be carried out, and the watch must still open and deliver events.
TEST(Faults, added_headers_come_with_the_real_answer_and_a_watch_head) {
    auto cluster = TestCluster::start();
    cluster.create(ni, "a", node_json("n1"));
    // A Warning header of no known form: neither a code nor a quoted text.
    cluster.add_fault(R"([{"action":"add_headers","method":"PATCH","path":"/apis/","headers":{"Warning":"not, a \"warning"}},
                          {"action":"add_headers","path":"/apis/","watch":true,"headers":{"Warning":"299 -"}}])");
    HttpAnswer patched = cluster.request("PATCH", object_path(ni, "a", "n1"), R"({"spec":{"upcount":1}})",
                                         "application/merge-patch+json");
    EXPECT_EQ(patched.status, 200u);
    // The new value in the body proves that the request reached the real handler and was not
    // answered by the rule.
    EXPECT_EQ(text_at(parse(patched.body), {"spec", "upcount"}), "1");
    bool warned = false;
    // The value arrives with the JSON escape resolved, so it holds a bare quote. The |= keeps an
    // earlier match when later headers differ.
    for (const auto& [name, value] : patched.headers) warned |= name == "Warning" && value == R"(not, a "warning)";
    EXPECT_TRUE(warned);
    auto watch = cluster.watch(collection_path(ni, "a") + "?watch=true");
    EXPECT_EQ(watch.status(), 200u);
    // The stored object n1 gives the watch an event to send at once, so no further change is
    // needed to get a line.
    EXPECT_TRUE(watch.next_line());
}

TEST(Connections, an_idle_connection_is_closed_after_the_idle_timeout_and_a_long_answer_is_not) {
    // The times depend on each other: the idle limit is 1 s, the pause below is 1.8 s and the
    // watch lasts 3 s. The pause must outlast the idle limit and still end well before the watch
    // does.
    auto cluster = TestCluster::start({.extra_args = {"--idle-timeout-seconds", "1"}});
    // A keep-alive GET whose answer is complete: the connection then waits for its next request.
    auto kept = cluster.watch(collection_path(ni, "a"));
    ASSERT_TRUE(kept.next_line());
    // Here ended() speaks of the answer, not of the connection: the connection is still open, as
    // the count of 2 on the next line shows.
    EXPECT_TRUE(kept.ended());
    EXPECT_EQ(cluster.stats().open_connections, 2u);  // that one and the one asking
    auto streaming = cluster.watch(collection_path(ni, "a") + "?watch=true&timeoutSeconds=3");
    // After this pause the kept connection must be gone while the watch is alive. Were the idle
    // one still open, the count below would be 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    EXPECT_EQ(cluster.stats().open_connections, 2u);  // the watch and the one asking
    // About 1.2 s of the watch remain, so a wait of 3 s is enough to see it end. Nothing is stored
    // in this cluster, so no event line comes first.
    EXPECT_FALSE(streaming.next_line(std::chrono::seconds(3)));
    EXPECT_TRUE(streaming.ended());
    EXPECT_EQ(streaming.end_reason(), "");  // ended by its timeout, not cut by the idle timer
}

// Tests of a client's connection bound read the server's peak count, so the fixture's own calls in
// a row must never overlap in it, also while the server is busy answering others.
TEST(Connections, the_fixtures_calls_in_a_row_never_overlap_in_the_servers_count) {
    // A single server thread makes answers queue up behind each other, which gives a connection
    // closed late the best chance to overlap with the next call.
    auto cluster = TestCluster::start({.extra_args = {"--threads", "1"}});
    // These calls run one after another, so they must leave the peak at 1. The 200 objects also
    // make the list answers below long enough to keep the server busy.
    for (int i = 0; i < 200; ++i) cluster.create(ni, "a", node_json("n" + std::to_string(i)));
    // The peak is a highest value so far, so it has to be read before the load threads start and
    // raise it.
    const std::size_t before = cluster.stats().peak_connections;
    std::atomic<bool> done = false;
    std::vector<std::thread> load;
    for (int i = 0; i < 2; ++i)
        load.emplace_back([&] {
            while (!done) cluster.list(ni, "a");
        });
    // The main thread is the third caller beside the two load threads. With one connection per
    // caller at a time, the peak can reach 3 but not 4.
    for (int i = 0; i < 100; ++i) cluster.stats();
    // The flag must be set before the joins, because the load threads loop until they see it and a
    // join would otherwise wait forever. The threads also hold references to locals of this test,
    // so they must end before it returns.
    done = true;
    for (auto& thread : load) thread.join();
    EXPECT_EQ(before, 1u);
    EXPECT_LE(cluster.stats().peak_connections, 3u) << "the three callers' connections overlapped";
}

TEST(Faults, a_delay_holds_the_answer_back) {
    auto cluster = TestCluster::start();
    cluster.add_fault(R"({"action":"delay","path":"/apis/","delay_ms":300})");
    // The clock starts after the rule is installed, so the time for that call does not count. Only
    // a lower bound is checked, since a slow machine may add to the 300 ms.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(cluster.request("GET", collection_path(ni, "a")).status, 200u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

// The fixture's client must hand back the 302 itself. If it followed the Location, the status and
// body checks would not see the redirect.
TEST(Faults, a_redirect_answers_302_with_a_location) {
    auto cluster = TestCluster::start();
    cluster.add_fault(R"({"action":"redirect","path":"/apis/","location":"https://127.0.0.1:9/x","body":"moved"})");
    HttpAnswer answer = cluster.request("GET", collection_path(ni, "a"));
    EXPECT_EQ(answer.status, 302u);
    EXPECT_EQ(answer.body, "moved");
    bool has_location = false;
    for (const auto& [name, value] : answer.headers) has_location |= name == "Location" && value == "https://127.0.0.1:9/x";
    EXPECT_TRUE(has_location);
}

TEST(Faults, a_cut_watch_ends_inside_a_chunk_after_the_given_events) {
    for (bool close_notify : {false, true}) {
        SCOPED_TRACE(close_notify ? "with close_notify" : "bare close");
        auto cluster = TestCluster::start();
        cluster.create(ni, "a", node_json("n1"));
        // fmt prints a bool as true or false, which is valid JSON, so the value can go into the
        // rule unquoted. With after_events 1 the first event arrives whole and the cut falls in
        // the second.
        cluster.add_fault(fmt::format(R"({{"action":"cut_watch","path":"/apis/","watch":true,"after_events":1,"close_notify":{}}})",
                                      close_notify));
        auto watch = cluster.watch(collection_path(ni, "a") + "?watch=true");
        auto first = watch.next_line();
        ASSERT_TRUE(first);
        EXPECT_EQ(text_at(parse(*first), {"type"}), "ADDED");
        auto partial = watch.next_line();  // the bytes of the cut chunk, without a line feed
        ASSERT_TRUE(partial);
        // The test makes no change to n1, so this MODIFIED text comes from the fault and not from
        // a stored update.
        EXPECT_TRUE(partial->starts_with(R"({"type":"MODIFIED")")) << *partial;
        EXPECT_FALSE(watch.next_line());
        EXPECT_TRUE(watch.ended());
        // Even an orderly TLS close counts as a broken end here, because the chunked body lacks
        // its final chunk. A watch that runs into its timeout ends with an empty reason instead.
        EXPECT_NE(watch.end_reason(), "");
    }
}

TEST(Faults, an_error_event_fault_sends_the_chosen_code_and_ends_the_watch) {
    auto cluster = TestCluster::start();
    cluster.add_fault(R"({"action":"error_event","path":"/apis/","watch":true,"code":500,"reason":"InternalError","message":"boom"})");
    auto watch = cluster.watch(collection_path(ni, "") + "?watch=true");
    auto event = parse(*watch.next_line());
    EXPECT_EQ(text_at(event, {"type"}), "ERROR");
    EXPECT_EQ(text_at(event, {"object", "code"}), "500");
    EXPECT_EQ(text_at(event, {"object", "message"}), "boom");
    EXPECT_FALSE(watch.next_line());
    // After the ERROR event the stream is finished properly, so the reason is empty, unlike that
    // of a cut watch.
    EXPECT_EQ(watch.end_reason(), "");
}

TEST(Faults, refused_connections_fail_until_the_window_ends) {
    auto cluster = TestCluster::start();
    // This rule works by time and not by count. The first request has to fall inside the 500 ms,
    // and the pause of 600 ms lets the window pass before the second.
    cluster.add_fault(R"({"action":"refuse","duration_ms":500})");
    EXPECT_THROW(cluster.request("GET", collection_path(ni, "a")), TestClusterError);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(cluster.request("GET", collection_path(ni, "a")).status, 200u);
}

// A reset comes after the server has acted on the request. The caller sees an error although its
// PATCH is stored, which is the case a client's retry logic must cope with.
TEST(Faults, a_reset_breaks_an_answer_after_part_of_it_and_a_change_asked_for_stays_stored) {
    auto cluster = TestCluster::start();
    cluster.create(ni, "a", node_json("n1"));
    cluster.add_fault(R"({"action":"reset","method":"PATCH","path":"/apis/"})");
    EXPECT_THROW(cluster.patch_merge(ni, "a", "n1", R"({"spec":{"status":"updating"}})"), TestClusterError);
    EXPECT_EQ(text_at(parse(cluster.get(ni, "a", "n1")), {"spec", "status"}), "updating");

    // The watch flags keep the two rules apart: the list takes the first and the watch the second.
    // Without watch false, the first rule could also match a watch, which is a GET too.
    cluster.add_fault(R"([{"action":"reset","method":"GET","path":"/apis/","watch":false,"after_bytes":40},
                          {"action":"reset","path":"/apis/","watch":true}])");
    // A plain EXPECT_THROW would not do, because the message has to be examined as well.
    // ADD_FAILURE records a missing exception and lets the test go on.
    try {
        cluster.list(ni, "a");
        ADD_FAILURE() << "a list answer cut after 40 bytes was read whole";
    } catch (const TestClusterError& error) {
        // Only the status line and part of the headers arrived: the client read them and then
        // lost the connection, rather than being refused.
        EXPECT_EQ(std::string(error.what()).find("refused"), std::string::npos) << error.what();
    }
    // The error comes out of the watch call itself, before any line is asked for.
    EXPECT_THROW(cluster.watch(collection_path(ni, "a") + "?watch=true"), TestClusterError);
    EXPECT_EQ(cluster.request("GET", collection_path(ni, "a")).status, 200u);  // the rules are used up
}

TEST(Faults, a_fault_file_installs_rules_at_start) {
    // The process id keeps test processes that run at the same time from sharing one file.
    std::string path = std::filesystem::temp_directory_path() / fmt::format("testcluster-faults-{}.json", ::getpid());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server is started to read it.
    std::ofstream(path) << R"([{"method":"GET","path":"/apis/","status":503,"message":"starting"}])";
    auto cluster = TestCluster::start({.extra_args = {"--faults", path}});
    // The file can go once start() has returned, as the 503 below still comes. The rule serves a
    // single GET under /apis/, so start() must not send one itself.
    std::filesystem::remove(path);
    EXPECT_EQ(cluster.request("GET", collection_path(ni, "a")).status, 503u);
    EXPECT_EQ(cluster.request("GET", collection_path(ni, "a")).status, 200u);
}

TEST(Faults, bad_rules_are_refused) {
    auto cluster = TestCluster::start();
    // The bad inputs are an unknown action, a JSON value that is no object, invalid base64,
    // truncated JSON, a negative wait and a header value that is not a string. They are posted
    // with request() so that the 400 itself can be checked.
    for (const char* rule : {R"({"action":"explode"})", R"("text")", R"({"body_base64":"%%%"})", "{",
                             R"({"action":"throttle","retry_after_seconds":-1})", R"({"headers":{"Warning":1}})"}) {
        SCOPED_TRACE(rule);
        EXPECT_EQ(cluster.request("POST", "/testcluster/faults", rule).status, 400u);
    }
}

TEST(RequestLog, records_requests_without_credentials) {
    auto cluster = TestCluster::start();
    // Clearing first gives the log a known starting point, so the exact size of 2 below counts
    // just the two requests sent here.
    cluster.clear_requests();
    cluster.request("POST", collection_path(ni, "a"), node_json("n1"), "application/json", {{"X-Trace", "t1"}});
    cluster.request("GET", collection_path(ni, "a") + "?labelSelector=a%3Db");
    auto requests = cluster.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, node_json("n1"));
    // The log keeps the target as it was sent: %3D is not decoded to an equals sign.
    EXPECT_EQ(requests[1].target, collection_path(ni, "a") + "?labelSelector=a%3Db");
    bool has_trace = false;
    for (const auto& [name, value] : requests[0].headers) {
        EXPECT_NE(name, "Authorization");
        has_trace |= name == "X-Trace" && value == "t1";
    }
    EXPECT_TRUE(has_trace);
    cluster.clear_requests();
    EXPECT_TRUE(cluster.requests().empty());  // admin calls are not logged
}

TEST(RequestLog, unauthenticated_requests_get_401_with_a_status_body) {
    auto cluster = TestCluster::start();
    for (const char* header : {"Bearer wrong", "Basic abc"}) {
        SCOPED_TRACE(header);
        HttpAnswer answer = cluster.request("GET", collection_path(ni, ""), {}, {}, {{"Authorization", header}});
        EXPECT_EQ(answer.status, 401u);
        EXPECT_EQ(text_at(parse(answer.body), {"reason"}), "Unauthorized");
    }
    // The server's own admin paths ask for credentials too, not just the Kubernetes API paths.
    EXPECT_EQ(cluster.request("GET", "/testcluster/history", {}, {}, {{"Authorization", "Bearer wrong"}}).status, 401u);
}

}  // namespace
}  // namespace testcluster
