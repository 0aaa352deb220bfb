// The cluster client against a real TLS server: server verification, each kind of credential,
// the in-cluster fallback, and the keep-alive pool.
#include <sys/stat.h>

#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "client_fixture.hpp"
#include "client_impl.hpp"
#include "kubeconfig.hpp"
#include "nodeos/version.hpp"
#include "support/connect_proxy.hpp"

namespace cluster::testing {
namespace {

using InstanceHandle = ResourceHandle<crd::NodeInstance>;

std::string empty_list() { return R"({"items":[]})"; }

// Gives the value of the first Authorization header, or an empty string when there is none. The
// leading line break ties the match to the start of a header line, and the 17 skipped characters
// are that break, the name, the colon and the space. The match is case-sensitive.
std::string authorization_of(const std::string& request) {
    auto at = request.find("\r\nAuthorization: ");
    if (at == std::string::npos) return "";
    auto start = at + 17;
    return request.substr(start, request.find("\r\n", start) - start);
}

class ClientTlsTest : public ClientTest {
protected:
    // Sends one list request for the "prod" namespace and waits for its outcome. The handle is new
    // on each call, but connections are kept with the client, so consecutive calls can share one.
    std::expected<crd::NodeInstanceList, ClusterError> list_with(const ClusterClient& client) {
        return run(InstanceHandle::namespaced(client, "prod").list({}));
    }
};

TEST_F(ClientTlsTest, server_verification_decides_whether_requests_get_through) {
    // tls-server-name changes the name the certificate is checked against, not the address that is
    // dialled. The last two rows therefore reach the same kind of server, and differ in the
    // outcome because the certificate covers localhost but not other.example.
    struct Row {
        std::string name;
        std::string ca;
        std::string cluster_extra;
        bool succeeds;
    } rows[] = {
        {"right CA", pki().ca.certificate, "", true},
        {"wrong CA fails the handshake", pki().other_ca.certificate, "", false},
        {"wrong CA but verification off", pki().other_ca.certificate, "    insecure-skip-tls-verify: true\n", true},
        {"tls-server-name in the certificate", pki().ca.certificate, "    tls-server-name: localhost\n", true},
        {"tls-server-name not in the certificate", pki().ca.certificate, "    tls-server-name: other.example\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawTlsServer server;
        // Queued for the failing rows too, where it stays unused: the handshake breaks off before
        // a request is sent.
        server.answer(whole_answer("200 OK", empty_list()));
        auto client = client_for(server.url(), row.ca, "    token: t\n", row.cluster_extra);
        // Creation succeeds even with the wrong CA, because the certificate is not checked until a
        // request opens a connection.
        ASSERT_TRUE(client.has_value()) << client.error().display();
        auto listed = list_with(*client);
        EXPECT_EQ(listed.has_value(), row.succeeds);
        if (!row.succeeds) {
            // A failed handshake is a Service error, not Api: no answer came back to take a status
            // from.
            EXPECT_EQ(listed.error().kind(), ClusterError::Kind::Service);
            EXPECT_NE(listed.error().display().find("certificate verify failed"), std::string::npos)
                << listed.error().display();
        }
    }
}

TEST_F(ClientTlsTest, credentials_of_each_kind_reach_the_server_and_no_text) {
    // These sit beside kube/config because the rows below name them by relative paths. The line
    // break at the end of the token file must not reach the header, as the expected "Bearer
    // file-token" shows.
    dir_.write("kube/creds/token", "file-token\n");
    dir_.write("kube/creds/client.crt", pki().client.certificate);
    dir_.write("kube/creds/client.key", pki().client.key);
    // The Basic value is the base64 form of "alice:s3cret". Certificate rows expect an empty
    // authorization, since that credential travels in the TLS handshake and adds no header.
    struct Row {
        std::string name;
        std::string user;
        std::string authorization;
        bool needs_client_certificate = false;
    } rows[] = {
        {"token", "    token: inline-token\n", "Bearer inline-token"},
        {"relative token file", "    tokenFile: creds/token\n", "Bearer file-token"},
        {"basic auth", "    username: alice\n    password: s3cret\n", "Basic YWxpY2U6czNjcmV0"},
        {"client certificate files", "    client-certificate: creds/client.crt\n    client-key: creds/client.key\n", "", true},
        {"client certificate data",
         "    client-certificate-data: " + detail::encode_base64(pki().client.certificate) + "\n    client-key-data: " +
             detail::encode_base64(pki().client.key) + "\n",
         "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // For the certificate rows the server insists on a client certificate. There is no header
        // to inspect for them, so a request that gets through is the evidence that one was
        // presented.
        RawTlsServer server({.require_client_certificate = row.needs_client_certificate});
        server.answer(whole_answer("200 OK", empty_list()));
        auto client = client_for(server.url(), pki().ca.certificate, row.user);
        ASSERT_TRUE(client.has_value()) << client.error().display();
        auto listed = list_with(*client);
        ASSERT_TRUE(listed.has_value()) << listed.error().display();
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(authorization_of(server.requests()[0]), row.authorization);
        // The exact comparison leaves no room for a token, password or key in the debug text.
        EXPECT_EQ(client->debug_text(), "ClusterClient { server: \"" + server.url() + "\" }");
    }
    RawTlsServer strict({.require_client_certificate = true});
    auto without_certificate = client_for(strict.url(), pki().ca.certificate, "    token: t\n");
    EXPECT_FALSE(list_with(*without_certificate).has_value());
}

TEST_F(ClientTlsTest, broken_credentials_fail_creation_without_showing_them) {
    // Each row is broken in a different place: a key that cannot be parsed, a valid key that does
    // not match the certificate beside it, and a command that cannot be started. The last one
    // fails creation because the plugin is already run while the client is being made.
    struct Row {
        std::string name;
        std::string user;
        ClusterError::Kind kind;
    } rows[] = {
        {"key is not PEM", "    client-certificate-data: " + detail::encode_base64(pki().client.certificate) +
                               "\n    client-key-data: " + detail::encode_base64("SECRET-KEY-BYTES") + "\n",
         ClusterError::Kind::Tls},
        {"key of another certificate", "    client-certificate-data: " + detail::encode_base64(pki().client.certificate) +
                                           "\n    client-key-data: " + detail::encode_base64(pki().server.key) + "\n",
         ClusterError::Kind::Tls},
        {"missing plugin", "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: no-such-plugin-SECRET\n"
                           "      installHint: install it from the wiki\n",
         ClusterError::Kind::Auth},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Nothing needs to listen on this port: credentials are loaded during creation, which
        // fails before any request.
        auto client = client_for("https://127.0.0.1:1", pki().ca.certificate, row.user);
        ASSERT_FALSE(client.has_value());
        EXPECT_EQ(client.error().kind(), row.kind) << client.error().display();
        EXPECT_EQ(client.error().display().find("SECRET-KEY"), std::string::npos);
    }
    // The install hint from the kubeconfig has to appear in the error, as it is what tells the
    // user how to get the missing plugin. The empty CA here leaves the certificate authority out
    // of the kubeconfig and does not change the outcome.
    auto hinted = client_for("https://127.0.0.1:1", "", rows[2].user);
    EXPECT_NE(hinted.error().display().find("install it from the wiki"), std::string::npos) << hinted.error().display();
}

// Prints a token "<PREFIX>-<first argument>-<run number>" valid until $EXPIRY and keeps what it
// was given in KUBERNETES_EXEC_INFO.
constexpr std::string_view plugin_script = R"(#!/bin/sh
n=$(cat "$COUNTER" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$COUNTER"
printf '%s' "$KUBERNETES_EXEC_INFO" > "$COUNTER.info"
printf '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential",'
printf '"status":{"token":"%s-%s-%s","expirationTimestamp":"%s"}}' "$PREFIX" "$1" "$n" "$EXPIRY"
)";

class ExecPluginTest : public ClientTlsTest {
protected:
    // Makes a client whose token comes from the script above. With PREFIX "tok" and the argument
    // "arg", the first run yields "tok-arg-1", the second "tok-arg-2", so the token in a request
    // tells which run produced it.
    std::expected<ClusterClient, ClusterError> plugin_client(const RawTlsServer& server, const std::string& expiry) {
        // The kubeconfig names the command as ./bin/plugin.sh, relative to the kube directory, and
        // the file needs its execute bit set before the client is created, since creation runs it.
        auto script = dir_.write("kube/bin/plugin.sh", plugin_script);
        ::chmod(script.c_str(), 0700);
        // The counter's file name includes the expiry, so each expiry counts its own runs.
        // provideClusterInfo is what puts the server's URL into KUBERNETES_EXEC_INFO.
        return client_for(server.url(), pki().ca.certificate,
                          "    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n"
                          "      command: ./bin/plugin.sh\n      args: [arg]\n      provideClusterInfo: true\n"
                          "      env:\n      - {name: PREFIX, value: tok}\n      - {name: EXPIRY, value: '" + expiry +
                              "'}\n      - {name: COUNTER, value: '" + (dir_.path() / ("runs-" + expiry)).string() + "'}\n");
    }

    // Keeps the order of the requests, so a test can compare the whole sequence of tokens at once.
    std::vector<std::string> authorizations(const RawTlsServer& server) {
        std::vector<std::string> found;
        for (const auto& request : server.requests()) found.push_back(authorization_of(request));
        return found;
    }
};

TEST_F(ExecPluginTest, token_is_cached_until_a_401_and_then_fetched_again) {
    RawTlsServer server;
    server.answer(whole_answer("200 OK", empty_list()));
    server.answer(whole_answer("200 OK", empty_list()));
    server.answer(whole_answer("401 Unauthorized", R"({"status":"Failure","reason":"Unauthorized","code":401})"));
    server.answer(whole_answer("200 OK", empty_list()));
    // The expiry is far ahead, so the passing of time cannot be the reason for a second run; that
    // leaves the 401.
    auto client = plugin_client(server, "2099-01-01T00:00:00Z");
    ASSERT_TRUE(client.has_value()) << client.error().display();

    EXPECT_TRUE(list_with(*client).has_value());
    EXPECT_TRUE(list_with(*client).has_value());
    auto rejected = list_with(*client);  // fails as it is: the request is not retried
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().status()->code, 401);
    EXPECT_TRUE(list_with(*client).has_value());
    // Run 1 happened at start-up; the 401 made the next request run the plugin again.
    EXPECT_EQ(authorizations(server),
              (std::vector<std::string>{"Bearer tok-arg-1", "Bearer tok-arg-1", "Bearer tok-arg-1", "Bearer tok-arg-2"}));

    // The script writes its input to the counter's path plus ".info" and overwrites it on each
    // run, so this is what the latest run was given.
    std::ifstream info_file(dir_.path() / "runs-2099-01-01T00:00:00Z.info");
    std::string exec_info((std::istreambuf_iterator<char>(info_file)), {});
    EXPECT_NE(exec_info.find(R"("kind":"ExecCredential")"), std::string::npos) << exec_info;
    EXPECT_NE(exec_info.find(R"("server":")" + server.url() + "\""), std::string::npos) << exec_info;
    EXPECT_EQ(client->debug_text().find("tok-"), std::string::npos);
}

TEST_F(ExecPluginTest, an_expired_token_is_fetched_again_before_the_request) {
    RawTlsServer server;
    server.answer(whole_answer("200 OK", empty_list()));
    server.answer(whole_answer("200 OK", empty_list()));
    // The token is already expired when the plugin hands it out. Run 1 at start-up is therefore
    // never sent, and the two requests carry runs 2 and 3. A freshly fetched token is used even
    // though its expiry is past; each request causes one run, not a loop.
    auto client = plugin_client(server, "2001-01-01T00:00:00Z");
    ASSERT_TRUE(client.has_value()) << client.error().display();
    EXPECT_TRUE(list_with(*client).has_value());
    EXPECT_TRUE(list_with(*client).has_value());
    EXPECT_EQ(authorizations(server), (std::vector<std::string>{"Bearer tok-arg-2", "Bearer tok-arg-3"}));
}

// Collects every User-Agent header and not just the first, so a request that carries two of them
// is noticed. The 14 skipped characters are the line break, the name, the colon and the space.
std::vector<std::string> user_agents_of(const std::string& request) {
    std::vector<std::string> found;
    for (auto at = request.find("\r\nUser-Agent: "); at != std::string::npos;
         at = request.find("\r\nUser-Agent: ", at + 1)) {
        const auto start = at + 14;
        found.push_back(request.substr(start, request.find("\r\n", start) - start));
    }
    return found;
}

TEST_F(ClientTlsTest, every_request_names_the_program_that_made_the_client_and_nothing_else) {
    RawTlsServer server;
    server.answer(whole_answer("200 OK", empty_list()));
    // The second request is a watch, and a chunked answer without pieces gives it a stream that
    // ends with no events.
    server.answer(chunked_answer({}));
    server.answer(whole_answer("200 OK", empty_list()));
    auto path = dir_.write("kube/config", kubeconfig_text(server.url(), pki().ca.certificate, "    token: t\n"));
    const ConfigSources sources{.kubeconfig_env = path.string()};
    auto plugin = ClusterClient::from_sources(io_.get_executor(), sources, "kubectl-nodeos");
    ASSERT_TRUE(plugin.has_value()) << plugin.error().display();
    auto listed = list_with(*plugin);
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    // The handle is a by-value parameter and not a capture: parameters are copied or moved into
    // the coroutine's frame, while captures would stay in the lambda object and depend on its
    // lifetime.
    auto watched = run([](ResourceHandle<crd::NodeOS> handle) -> boost::asio::awaitable<bool> {
        auto stream = co_await handle.watch({}, "1");
        if (!stream) co_return false;
        // Reads until next() gives an empty result, so the watch is finished before the next
        // client is made.
        while (co_await stream->next()) {
        }
        co_return true;
    }(ResourceHandle<crd::NodeOS>::all(*plugin)));
    EXPECT_TRUE(watched);
    // No program name is passed here, and the third expected row shows the default,
    // nodeos-operator.
    auto by_default = ClusterClient::from_sources(io_.get_executor(), sources);
    ASSERT_TRUE(list_with(*by_default).has_value());

    const std::string build = std::string(nodeos::version()) + " (" + std::string(nodeos::platform()) + ")";
    // One inner list per request, in order: list, watch, list by the default client. Comparing
    // whole lists catches a missing header, a doubled one and a surplus request alike.
    const std::vector<std::vector<std::string>> expected{
        {"kubectl-nodeos/" + build}, {"kubectl-nodeos/" + build}, {"nodeos-operator/" + build}};
    std::vector<std::vector<std::string>> sent;
    for (const auto& request : server.requests()) sent.push_back(user_agents_of(request));
    EXPECT_EQ(sent, expected);
}

// A credential is written into its header line as it is; one that would end the line early and
// add headers of its own (another User-Agent here) is refused, wherever it comes from, and its
// text is shown nowhere.
TEST_F(ClientTlsTest, a_credential_that_would_add_header_lines_is_refused) {
    // The final line break alone would be acceptable, as it is trimmed from token files; it is the
    // one in the middle that must cause the refusal.
    dir_.write("kube/creds/token", "file-token\r\nUser-Agent: SECRET-agent\n");
    // The script prints \r\n as JSON escapes, so its output holds no raw break inside the token.
    // Decoding turns them into a real carriage return and line feed, which means the check has to
    // look at the decoded token.
    auto script = dir_.write("kube/bin/plugin.sh",
                             "#!/bin/sh\nprintf '%s' '{\"apiVersion\":\"client.authentication.k8s.io/v1\","
                             "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"t\\r\\nUser-Agent: SECRET-agent\"}}'\n");
    ::chmod(script.c_str(), 0700);
    // The kubeconfig row uses a lone line feed, written as an escape in double-quoted YAML, so
    // refusing just the pair of carriage return and line feed would not be enough.
    struct Row {
        std::string name;
        std::string user;
    } rows[] = {
        {"exec plugin", "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: ./bin/plugin.sh\n"},
        {"token file", "    tokenFile: creds/token\n"},
        {"kubeconfig token", "    token: \"t\\nUser-Agent: SECRET-agent\"\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The refusal comes at creation for all three sources, so the unreachable address is never
        // needed.
        auto client = client_for("https://127.0.0.1:1", pki().ca.certificate, row.user);
        ASSERT_FALSE(client.has_value());
        EXPECT_EQ(client.error().kind(), ClusterError::Kind::Auth) << client.error().display();
        EXPECT_NE(client.error().display().find("a request header cannot carry"), std::string::npos)
            << client.error().display();
        EXPECT_EQ(client.error().debug().find("SECRET"), std::string::npos) << client.error().debug();
    }
}

// The server closes connections idle for 1.5 s, and this client keeps them for 300 ms. Only a
// request right after an answer reuses its connection; after any longer pause, even one the
// server would still have waited out, the request goes on a fresh connection, so a reused
// connection never comes near the server's close.
TEST_F(ClientTlsTest, idle_connections_are_given_up_before_the_server_closes_them) {
    using namespace std::chrono_literals;
    constexpr auto client_idle = 300ms;
    constexpr auto server_idle = 1500ms;
    RawTlsServer server({.close_idle_after = server_idle});
    // The pauses sit well away from both limits so that scheduling delays do not flip a row: 700
    // ms is past 300 but far from 1500, and 1800 is past both.
    struct Row {
        std::string name;
        std::chrono::milliseconds pause;
        bool reused;
    } rows[] = {
        {"at once", 0ms, true},
        {"past the client's figure, within the server's", 700ms, false},
        {"at once again", 0ms, true},
        {"past the server's figure", 1800ms, false},
    };
    // One answer more than there are rows, because a request before the loop opens the first
    // connection: five answers for four rows.
    for (std::size_t i = 0; i <= std::size(rows); ++i) server.answer(whole_answer("200 OK", empty_list()));
    auto path = dir_.write("kube/config", kubeconfig_text(server.url(), pki().ca.certificate, "    token: t\n"));
    // The client is assembled step by step, from kubeconfig to settings to credentials, so that
    // the idle time can be passed to the Impl constructor. The user agent has to be filled in by
    // hand on this path.
    auto loaded = detail::load_kubeconfig(ConfigSources{.kubeconfig_env = path.string()});
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    auto settings = detail::settings_from_kubeconfig(*loaded, {});
    ASSERT_TRUE(settings.has_value());
    settings->user_agent = nodeos::user_agent(operator_program);
    auto credentials = detail::CredentialStore::create(*settings);
    ASSERT_TRUE(credentials.has_value());
    ClusterClient client(
        std::make_shared<ClusterClient::Impl>(io_.get_executor(), *settings, *credentials, client_idle));

    ASSERT_TRUE(list_with(client).has_value());
    for (const auto& row : rows) {
        // The pause comes before the row's request, so it is the age of the connection left by the
        // request before it.
        std::this_thread::sleep_for(row.pause);
        ASSERT_TRUE(list_with(client).has_value()) << row.name;
    }
    // One entry per request, with a value when the request came on a connection that had already
    // served one. Entry 0 belongs to the request before the loop, which is why row i is found at i
    // + 1.
    const auto idle = server.idle_before_requests();
    ASSERT_EQ(idle.size(), std::size(rows) + 1);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(idle[i + 1].has_value(), rows[i].reused);
        if (idle[i + 1]) {
            // A reused connection must have waited less than the client's own limit, not merely
            // less than the server's.
            EXPECT_LT(*idle[i + 1], client_idle);
        }
    }
    // The first request opens one and row 0 shares it; row 1 opens the second and row 2 shares
    // that; row 3 opens the third.
    EXPECT_EQ(server.connections_accepted(), 3u);
}

TEST_F(ClientTlsTest, requests_go_through_an_http_connect_proxy) {
    RawTlsServer server;
    ConnectProxy proxy;
    server.answer(whole_answer("200 OK", empty_list()));
    auto client = client_for(server.url(), pki().ca.certificate, "    token: t\n",
                             "    proxy-url: http://127.0.0.1:" + std::to_string(proxy.port()) + "\n");
    ASSERT_TRUE(client.has_value()) << client.error().display();
    auto listed = list_with(*client);
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    // The whole request to the proxy is compared, so it must hold the target and Host and nothing
    // more; the bearer token in particular does not go to the proxy. The list request itself
    // travels inside the tunnel to the server.
    EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(server.port()) +
                                                         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                                         "\r\n\r\n"});
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClientTlsTest, in_cluster_account_is_used_when_no_kubeconfig_loads) {
    RawTlsServer server;
    server.answer(whole_answer("200 OK", empty_list()));
    dir_.write("root/var/run/secrets/kubernetes.io/serviceaccount/token", "pod-token\n");
    dir_.write("root/var/run/secrets/kubernetes.io/serviceaccount/ca.crt", pki().ca.certificate);
    // The kubeconfig path names a file that does not exist, which is what brings the in-cluster
    // account into play. Host, port and directory are given here in place of a real pod's
    // surroundings.
    ConfigSources sources{.kubeconfig_env = (dir_.path() / "no-such-config").string(),
                          .service_host = "127.0.0.1",
                          .service_port = std::to_string(server.port()),
                          .service_account_dir = dir_.path() / "root/var/run/secrets/kubernetes.io/serviceaccount"};
    auto client = ClusterClient::from_sources(io_.get_executor(), sources);
    ASSERT_TRUE(client.has_value()) << client.error().display();
    ASSERT_TRUE(list_with(*client).has_value());
    EXPECT_EQ(authorization_of(server.requests().at(0)), "Bearer pod-token");
}

TEST_F(ClientTlsTest, server_path_prefix_goes_before_every_target) {
    RawTlsServer server;
    server.answer(whole_answer("200 OK", empty_list()));
    // The prefix ends in a slash and the API path begins with one; the target checked below has a
    // single slash where they meet.
    auto client = client_for(server.url() + "/k8s/clusters/c1/", pki().ca.certificate, "    token: t\n");
    ASSERT_TRUE(list_with(*client).has_value());
    EXPECT_TRUE(server.requests().at(0).starts_with(
        "GET /k8s/clusters/c1/apis/upgrade.nodeos.dev/v1/namespaces/prod/nodeinstances? HTTP/1.1\r\n"));
}

TEST_F(ClientTlsTest, a_pooled_connection_closed_by_the_server_is_replaced) {
    RawTlsServer server;
    // The first answer goes out on a connection that is then closed, the second on its
    // replacement, and the third on that same replacement, which gives the two accepted
    // connections.
    for (int i = 0; i < 3; ++i) server.answer(whole_answer("200 OK", empty_list()));
    auto client = token_client(server);
    ASSERT_TRUE(list_with(client).has_value());
    server.close_connections();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the close reach our socket
    auto after_close = list_with(client);
    ASSERT_TRUE(after_close.has_value()) << after_close.error().display();
    ASSERT_TRUE(list_with(client).has_value());
    EXPECT_EQ(server.connections_accepted(), 2u);
}

// Answers many socket reads long, the read size growing on the way, in both framings, and a
// small answer after them on the same connection.
TEST_F(ClientTlsTest, answers_of_megabytes_arrive_whole_in_either_framing) {
    // Each item is a little over 200 bytes, so the body comes to about 1.3 MB, several times the
    // largest single read of 256 KB.
    constexpr int items = 6000;
    std::string body = R"({"items":[)";
    // Holds the same text as `body`, cut at item boundaries: the opening, 6000 items and the
    // closing, 6002 pieces in all. Both framings must therefore decode to the same list.
    std::vector<std::string> pieces{body};
    for (int i = 0; i < items; ++i) {
        std::string item = (i ? "," : "") + nodeinstance_json("n" + std::to_string(i));
        // Has to come before the move on the next line, which leaves `item` without its text.
        body += item;
        pieces.push_back(std::move(item));
    }
    body += "]}";
    pieces.push_back("]}");
    RawTlsServer server;
    server.answer(whole_answer("200 OK", body));
    server.answer(chunked_answer(pieces));
    server.answer(whole_answer("200 OK", empty_list()));
    auto client = client_for(server.url(), pki().ca.certificate, "    token: t\n");
    ASSERT_TRUE(client.has_value()) << client.error().display();
    for (const char* framing : {"whole", "chunked"}) {
        SCOPED_TRACE(framing);
        auto listed = list_with(*client);
        ASSERT_TRUE(listed.has_value()) << listed.error().display();
        ASSERT_EQ(listed->items().size(), static_cast<std::size_t>(items));
        // The last name, n5999, shows that the end of the answer arrived intact and not just the
        // right number of items.
        EXPECT_EQ(crd::object_name(listed->items().back().metadata), "n" + std::to_string(items - 1));
    }
    // Bytes left over from the large answers would be taken for the start of this one, so a small
    // answer on the same connection shows that both were read exactly to their end.
    EXPECT_TRUE(list_with(*client).has_value());
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(ClientTlsTest, many_threads_share_one_client) {
    constexpr int requests = 24;
    RawTlsServer server;
    for (int i = 0; i < requests; ++i) server.answer(whole_answer("200 OK", R"({"items":[)" + nodeinstance_json("n") + "]}"));
    // The client is made on this pool's executor, so its work is spread over four threads. The
    // fixture's own context and run() play no part here.
    boost::asio::thread_pool workers(4);
    auto path = dir_.write("kube/config", kubeconfig_text(server.url(), pki().ca.certificate, "    token: t\n"));
    auto client = ClusterClient::from_sources(workers.get_executor(), ConfigSources{.kubeconfig_env = path.string()});
    ASSERT_TRUE(client.has_value());
    std::vector<std::future<std::size_t>> results;
    for (int i = 0; i < requests; ++i) {
        // The lambda is handed to co_spawn uncalled, so Asio keeps the closure, and with it the
        // captured handle, alive while the coroutine runs. Calling it here and passing the
        // awaitable would leave the capture in a destroyed temporary.
        results.push_back(boost::asio::co_spawn(
            workers,
            [handle = InstanceHandle::namespaced(*client, "prod")]() -> boost::asio::awaitable<std::size_t> {
                auto listed = co_await handle.list({});
                // A failed list counts as 0 items, which the comparison with 1 below turns into a
                // test failure.
                co_return listed ? listed->items().size() : 0;
            },
            boost::asio::use_future));
    }
    for (auto& result : results) EXPECT_EQ(result.get(), 1u);
    workers.join();
    // How many connections are open at once depends on timing, so the check is an upper bound: no
    // request may use more than one.
    EXPECT_LE(server.connections_accepted(), static_cast<std::size_t>(requests));
}

}  // namespace
}  // namespace cluster::testing
