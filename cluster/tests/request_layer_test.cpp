// The request layer against a real TLS server: the requests as they arrive on the wire, and the
// reading of every kind of answer and watch stream.
#include <variant>

#include <boost/json/parse.hpp>

#include "client_fixture.hpp"
#include "logging/capture_sink.hpp"
#include "nodeos/version.hpp"

namespace cluster::testing {
namespace {

using NodeOSHandle = ResourceHandle<crd::NodeOS>;
using InstanceHandle = ResourceHandle<crd::NodeInstance>;
using WatchResult = std::expected<crd::ResourceEvent<crd::NodeOS>, ClusterError>;

// GoogleTest builds a new fixture for each test, so the server's recorded requests and its
// connection count start from nothing. The log sink outlives the fixture and has to be emptied by
// hand.
class RequestLayerTest : public ClientTest {
protected:
    // Repeated calls to install_capture_sink() reach the same sink, so clearing it here keeps
    // lines logged by an earlier test out of this one's counts.
    void SetUp() override { logging::install_capture_sink().clear(); }

    // Filters by level and log target together, so lines of other levels or other parts of the
    // program don't disturb the counts. The result is a copy taken at the time of the call; call
    // it again after further requests.
    std::vector<std::string> warnings() {
        std::vector<std::string> found;
        for (const auto& line : logging::install_capture_sink().lines()) {
            if (line.find(" WARN nodeos::cluster: ") != std::string::npos) found.push_back(line);
        }
        return found;
    }

    // Answers are queued before the requests are made and are used up in that order, one per
    // request, so the order of answer() calls in a test must match the order of its requests.
    RawTlsServer server_;
};

// Reduces a watch item to a short string, so that a whole stream can be compared as one vector.
// Api errors keep just their code and decode errors just their kind; other errors keep their full
// text, which the tests on broken encoding and size bounds compare.
std::string describe(const WatchResult& item) {
    if (!item) {
        const auto& error = item.error();
        // status() is dereferenced for the Api kind alone, since that is the kind that stands for
        // an answer with a Status.
        if (error.kind() == ClusterError::Kind::Api) return "Api " + std::to_string(error.status()->code);
        if (error.kind() == ClusterError::Kind::Decode) return "Decode";
        return error.display();
    }
    // std::visit needs an overload for each alternative of the event, so a new event type without
    // one here fails to compile instead of being passed over.
    struct Describe {
        std::string operator()(const crd::Added<crd::NodeOS>& e) const { return "ADDED " + *e.object.metadata.name; }
        std::string operator()(const crd::Modified<crd::NodeOS>& e) const { return "MODIFIED " + *e.object.metadata.name; }
        std::string operator()(const crd::Deleted<crd::NodeOS>& e) const { return "DELETED " + *e.object.metadata.name; }
        std::string operator()(const crd::Bookmark& e) const { return "BOOKMARK " + e.resource_version; }
        std::string operator()(const crd::ErrorEvent& e) const { return "ERROR " + std::to_string(e.status.code); }
    };
    return std::visit(Describe{}, *item);
}

// Reads a watch until next() returns nothing. An error is an item like the others and does not
// stop the loop, so an expected vector that ends with an error also proves that the stream itself
// ended there. The handle is taken by value, which keeps a copy in the coroutine frame across
// suspensions.
boost::asio::awaitable<std::vector<std::string>> read_watch(NodeOSHandle handle) {
    std::vector<std::string> items;
    auto stream = co_await handle.watch({.bookmarks = true}, "5");
    // The prefix keeps a watch that could not be opened apart from an error delivered by the
    // stream.
    if (!stream) co_return std::vector<std::string>{"open failed: " + stream.error().display()};
    while (auto item = co_await stream->next()) items.push_back(describe(*item));
    co_return items;
}

TEST_F(RequestLayerTest, the_operators_requests_go_on_the_wire_byte_for_byte_the_watch_on_a_connection_of_its_own) {
    // The token contains a space on purpose of the encoding check: it must come back from the list
    // as "next page" and go out in the second request as "next+page".
    server_.answer(whole_answer("200 OK", R"({"metadata":{"continue":"next page","resourceVersion":"7"},"items":[)" +
                                              nodeos_json("a") + "]}"));
    server_.answer(whole_answer("200 OK", R"({"metadata":{"resourceVersion":"7"},"items":[]})"));
    // The watch gets its answer between two lists, so the requests after it show which connection
    // is picked up again.
    server_.answer(chunked_answer({R"({"type":"ADDED","object":)" + nodeos_json("a") + "}\n"}));
    server_.answer(whole_answer("200 OK", R"({"items":[)" + nodeinstance_json("n1") + "]}"));
    server_.answer(whole_answer("200 OK", nodeinstance_json("n1")));
    auto client = token_client(server_);
    auto nodeos = NodeOSHandle::all(client);
    auto instances = InstanceHandle::namespaced(client, "prod");

    auto first = run(nodeos.list({.limit = 500}));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->metadata.continue_token, "next page");
    ASSERT_EQ(first->items.size(), 1u);
    ASSERT_TRUE(run(nodeos.list({.limit = 500, .continue_token = "next page"})).has_value());
    // read_watch() passes version "5" and asks for bookmarks, which gives the resourceVersion=5
    // and allowWatchBookmarks=true expected below.
    EXPECT_EQ(run(read_watch(nodeos)), std::vector<std::string>{"ADDED a"});
    auto listed = run(instances.list({}));
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    EXPECT_EQ(listed->items()[0].spec.hostname, "h");
    auto patch = boost::json::parse(R"({"spec":{"status":"updating","upversion":"8.2","upcount":0}})");
    auto patched = run(instances.patch("n1", {}, PatchKind::Merge, patch));
    ASSERT_TRUE(patched.has_value()) << patched.error().display();

    // The port is known only once the server runs, so the Host line is put together here. The
    // agent string takes version and platform from the same functions as the program and needs no
    // change at a release.
    std::string host_and_agent = "Host: 127.0.0.1:" + std::to_string(server_.port()) +
                                 "\r\nUser-Agent: nodeos-operator/" + std::string(nodeos::version()) + " (" +
                                 std::string(nodeos::platform()) + ")\r\n";
    std::string auth = "Authorization: Bearer test-token\r\n";
    std::string group = "/apis/upgrade.nodeos.dev/v1";
    // Header order is part of the comparison: Host and User-Agent first, then the headers of the
    // request itself, then Authorization, then Content-Length. The requests without a body carry
    // no Content-Length. The 60 is the byte length of the compact patch body, so it has to change
    // together with that text.
    std::vector<std::string> expected{
        "GET " + group + "/nodeoss?limit=500 HTTP/1.1\r\n" + host_and_agent + auth + "\r\n",
        "GET " + group + "/nodeoss?limit=500&continue=next+page HTTP/1.1\r\n" + host_and_agent + auth + "\r\n",
        "GET " + group + "/nodeoss?watch=true&timeoutSeconds=290&allowWatchBookmarks=true&resourceVersion=5 HTTP/1.1\r\n" +
            host_and_agent + auth + "\r\n",
        "GET " + group + "/namespaces/prod/nodeinstances? HTTP/1.1\r\n" + host_and_agent + auth + "\r\n",
        "PATCH " + group + "/namespaces/prod/nodeinstances/n1? HTTP/1.1\r\n" + host_and_agent +
            "Accept: application/json\r\nContent-Type: application/merge-patch+json\r\n" + auth +
            "Content-Length: 60\r\n\r\n" + R"({"spec":{"status":"updating","upversion":"8.2","upcount":0}})",
    };
    EXPECT_EQ(server_.requests(), expected);
    // Lists and the patch share one kept-alive connection; the watch is never given a request's.
    EXPECT_EQ(server_.connections_accepted(), 2u);
}

TEST_F(RequestLayerTest, requests_that_cannot_be_built_send_nothing) {
    // No answer is queued, because these calls have to fail before anything is sent.
    auto client = token_client(server_);
    // Making a handle with a bad namespace reports nothing yet; the error appears when list()
    // builds its request.
    auto spaced = InstanceHandle::namespaced(client, "my ns");
    auto listed = run(spaced.list({}));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().display(), "Failed to build request: failed to build request: invalid uri character");
    auto escaping = InstanceHandle::namespaced(client, "..");
    EXPECT_EQ(run(escaping.list({})).error().kind(), ClusterError::Kind::BuildRequest);
    auto unnamed = run(InstanceHandle::namespaced(client, "prod").patch("", {}, PatchKind::Merge, boost::json::object{}));
    EXPECT_EQ(unnamed.error().display(), "Failed to build request: failed to validate request: A non-empty name is required");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RequestLayerTest, list_answers_of_every_kind) {
    // A Status body is taken over as it is and logs nothing, even without a "kind". Another error
    // body is wrapped in a made-up Status: "oops" with 500 gives the status line as status, the
    // quoted body as message and 500 as code, plus one warning. Broken UTF-8 fails before parsing
    // and logs nothing. For "items", null reads as an empty list, but a missing field is a decode
    // error.
    struct Row {
        std::string name;
        CannedAnswer answer;
        std::string outcome;  // "items=N" or the error's display text (prefix)
        std::size_t warnings;
    } rows[] = {
        {"404 Status", whole_answer("404 Not Found", R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"namespaces \"x\" not found","reason":"NotFound","code":404})"),
         R"(ApiError: namespaces "x" not found: NotFound (ErrorStatus { status: "Failure", message: "namespaces \"x\" not found", reason: "NotFound", code: 404 }))", 0},
        {"403 Status", whole_answer("403 Forbidden", R"({"status":"Failure","message":"forbidden","reason":"Forbidden","code":403})"),
         "ApiError: forbidden: Forbidden (", 0},
        {"500 oops", whole_answer("500 Internal Server Error", "oops", "text/plain"),
         R"(ApiError: "oops": Failed to parse error data (ErrorStatus { status: "500 Internal Server Error", message: "\"oops\"", reason: "Failed to parse error data", code: 500 }))", 1},
        {"502 HTML", whole_answer("502 Bad Gateway", "<html><body>bad gateway</body></html>\n", "text/html"),
         R"(ApiError: "<html><body>bad gateway</body></html>\n": Failed to parse error data)", 1},
        {"302 is decoded as success", whole_answer("302 Found", "moved", "text/plain"), "Error deserializing response: ", 1},
        {"non-UTF-8 success", whole_answer("200 OK", "{\"items\":[\"\xff\"]}"), "UTF-8 Error: ", 0},
        {"non-UTF-8 error", whole_answer("500 Internal Server Error", "\xfe"), "UTF-8 Error: ", 0},
        {"missing items", whole_answer("200 OK", R"({"apiVersion":"v1","kind":"List","metadata":{}})"),
         "Error deserializing response: missing field `items`", 1},
        {"unreadable item", whole_answer("200 OK", R"({"items":[{"metadata":{"name":"n"},"spec":{"hostname":"h","status":"idle","upversion":"1","version":"1"}}]})"),
         "Error deserializing response: missing field `upcount` at line 1 column ", 1},
        {"null items", whole_answer("200 OK", R"({"items":null})"), "items=0", 0},
        {"empty items, no metadata", whole_answer("200 OK", R"({"items":[]})"), "items=0", 0},
    };
    // Both loops must walk the rows in the same order, since the n-th request receives the n-th
    // queued answer.
    for (const auto& row : rows) server_.answer(row.answer);
    auto handle = InstanceHandle::namespaced(token_client(server_), "prod");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared per row, so the count below belongs to this answer alone.
        logging::install_capture_sink().clear();
        auto listed = run(handle.list({}));
        std::string outcome = listed ? "items=" + std::to_string(listed->items().size()) : listed.error().display();
        // A prefix is enough here, because some rows stop before text that depends on the parser,
        // such as a column number.
        EXPECT_TRUE(outcome.starts_with(row.outcome)) << outcome;
        EXPECT_EQ(warnings().size(), row.warnings);
    }
}

TEST_F(RequestLayerTest, warning_lines_carry_the_body_but_never_a_client_key) {
    // The second item lacks its spec and makes decoding fail, while the first one brings a client
    // key into the body that is then logged.
    server_.answer(whole_answer("200 OK", R"({"items":[)" + nodeos_json("a") + R"(,{"metadata":{}}]})"));
    server_.answer(whole_answer("500 Internal Server Error", "oops"));
    auto handle = NodeOSHandle::all(token_client(server_));
    auto listed = run(handle.list({}));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), ClusterError::Kind::Decode);
    // Both renderings of the error are checked, since a caller may log either one.
    EXPECT_EQ(listed.error().display().find("PRIVATE-KEY"), std::string::npos);
    EXPECT_EQ(listed.error().debug().find("PRIVATE-KEY"), std::string::npos);
    auto failed = run(handle.list({}));
    // Guards the indexing below: one warning for the list that could not be decoded and one for
    // the error body that is no Status.
    ASSERT_EQ(warnings().size(), 2u);
    EXPECT_EQ(warnings()[0].find("PRIVATE-KEY"), std::string::npos) << warnings()[0];
    // Finding the replaced value proves that the body was logged with its key hidden, and not just
    // left out.
    EXPECT_NE(warnings()[0].find(R"("clientkey":"<redacted>")"), std::string::npos) << warnings()[0];
    EXPECT_TRUE(warnings()[1].ends_with(" WARN nodeos::cluster: Unsuccessful data error parse: oops\n")) << warnings()[1];
}

TEST_F(RequestLayerTest, watch_streams_of_every_kind) {
    std::string added = R"({"type":"ADDED","object":)" + nodeos_json("a") + "}";
    // Here "type" comes after "object", so the reader can't depend on knowing the event type
    // before it meets the object.
    std::string modified = R"({"object":)" + nodeos_json("b") + R"(,"type":"MODIFIED"})";
    // Written by hand because the framing itself is broken. The first chunk is complete, its size
    // counting the added line feed. The second announces hex 400, which is 1024 bytes, but carries
    // 20 before the connection closes.
    std::string cut_chunk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_header(added.size() + 1) +
                            added + "\n\r\n" + "400\r\n" + added.substr(0, 20);
    // The 410 answer is expected as "Api 410" without the "open failed" prefix, so an HTTP error
    // reaches the reader as a stream item. An unterminated last line is skipped silently when the
    // body ends properly, while a connection lost inside a chunk ends the stream with one warning.
    // After a line that is not UTF-8, the valid line behind it is not delivered.
    struct Row {
        std::string name;
        CannedAnswer answer;
        std::vector<std::string> items;
        std::size_t warnings = 0;
    } rows[] = {
        {"CRLF lines and an empty line", chunked_answer({added + "\r\n\r\n" + modified.substr(0, 30), modified.substr(30) + "\r\n"}),
         {"ADDED a", "MODIFIED b"}},
        {"bookmark and ERROR event",
         chunked_answer({R"({"type":"BOOKMARK","object":{"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeOS","metadata":{"resourceVersion":"9"}}})"
                         "\n"
                         R"({"type":"ERROR","object":{"kind":"Status","status":"Failure","message":"too old","reason":"Expired","code":410}})"
                         "\n"}),
         {"BOOKMARK 9", "ERROR 410"}},
        {"410 answer with a Status body",
         whole_answer("410 Gone", R"({"kind":"Status","status":"Failure","message":"too old","reason":"Expired","code":410})"),
         {"Api 410"}},
        {"lower-case type is no event", chunked_answer({R"({"type":"added","object":{}})" "\n"}), {"Decode"}},
        {"bare Status line", chunked_answer({R"({"status":"Failure","message":"m","code":500})" "\n"}), {"Api 500"}},
        {"cut-off last line is skipped", chunked_answer({added + "\n" + added.substr(0, 40)}), {"ADDED a"}},
        {"non-UTF-8 line ends the stream", chunked_answer({added + "\n{\"type\":\"\xff\"}\n" + added + "\n"}),
         {"ADDED a", "Error reading events stream: Unable to decode input as UTF8"}},
        {"connection closed inside a chunk", CannedAnswer{cut_chunk, true}, {"ADDED a"}, 1},
    };
    for (const auto& row : rows) server_.answer(row.answer);
    auto handle = NodeOSHandle::all(token_client(server_));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logging::install_capture_sink().clear();
        EXPECT_EQ(run(read_watch(handle)), row.items);
        // Must stop the test on a mismatch, because the next check reads warnings()[0].
        ASSERT_EQ(warnings().size(), row.warnings);
        if (row.warnings) {
            EXPECT_NE(warnings()[0].find(" WARN nodeos::cluster: eof in poll: "), std::string::npos);
        }
    }
}

// The bounds a client's creator sets (the agent's, against its pod's memory limit): a watch line
// past its bound ends the watch without being held whole, and a whole answer past its bound fails
// the request, in either framing.
TEST_F(RequestLayerTest, a_watch_line_or_an_answer_past_the_creators_bound_ends_its_request) {
    const std::string added = R"({"type":"ADDED","object":)" + nodeos_json("a") + "}";
    const std::string padded = R"({"type": "ADDED","object":)" + nodeos_json("b") + "}";  // one byte more
    // The message names the bound and not the length that was reached, so the same text fits all
    // three failing rows.
    const std::string too_long = "Answer too large: a watch event longer than " + std::to_string(added.size()) + " bytes";
    // The bound leaves out the line ending, so a line of exactly that size passes with "\n" and
    // with "\r\n". The endless line is 64 chunks of 16 KiB, 1 MiB without a line feed. An
    // unterminated last line past the bound is an error, unlike the short cut-off line in the test
    // above, which is skipped.
    struct Row {
        std::string name;
        CannedAnswer answer;
        std::vector<std::string> items;
    } rows[] = {
        {"lines at the bound pass", chunked_answer({added + "\n", added + "\r\n"}), {"ADDED a", "ADDED a"}},
        {"a line one byte past it ends the watch",
         chunked_answer({added + "\n" + padded + "\n" + added + "\n"}), {"ADDED a", too_long}},
        {"a line that never ends", chunked_answer(std::vector<std::string>(64, std::string(16 * 1024, ' '))), {too_long}},
        {"the last line, unterminated", chunked_answer({added + "\n" + padded}), {"ADDED a", too_long}},
    };
    for (const auto& row : rows) server_.answer(row.answer);
    // The bound is taken from the event text itself, so the rows stay exact if nodeos_json()
    // changes.
    auto handle = NodeOSHandle::all(token_client(server_, {.watch_line_bytes = added.size()}));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run(read_watch(handle)), row.items);
    }

    const std::string list = R"({"metadata":{"resourceVersion":"7"},"items":[)" + nodeos_json("a") + "]}";
    // Three answers with the same body: the first two go to the client whose bound is one byte
    // short, the third to the client whose bound fits exactly.
    server_.answer(whole_answer("200 OK", list));
    // Chunked framing declares no total length in advance, so here the excess can be noticed only
    // while the body is being read.
    server_.answer(chunked_answer({list.substr(0, 10), list.substr(10)}));
    server_.answer(whole_answer("200 OK", list));
    auto bounded = NodeOSHandle::all(token_client(server_, {.body_bytes = list.size() - 1}));
    // The strings are just labels for a failure message; the framing comes from the order of the
    // queued answers.
    for (const char* framing : {"length", "chunked"}) {
        SCOPED_TRACE(framing);
        auto listed = run(bounded.list({}));
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().display(), "HttpError: reading answer: body limit exceeded");
    }
    // The bound is inclusive: a body of exactly list.size() bytes is still accepted.
    auto at_bound = NodeOSHandle::all(token_client(server_, {.body_bytes = list.size()}));
    auto listed = run(at_bound.list({}));
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(listed->items.size(), 1u);
}

}  // namespace
}  // namespace cluster::testing
