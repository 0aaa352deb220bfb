#include "kubeconfig.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "client_settings.hpp"
#include "cluster/client.hpp"
#include "exec_plugin.hpp"
#include "temp_dir.hpp"

namespace cluster::detail {
namespace {

using cluster::testing::TempDir;

constexpr std::string_view first_file = R"(
apiVersion: v1
kind: Config
clusters:
- name: shared
  cluster:
    server: https://first.example:6443
    certificate-authority: certs/ca.pem
users:
- name: admin
  user:
    tokenFile: tokens/admin
contexts:
- name: work
  context: {cluster: shared, user: admin}
)";

constexpr std::string_view second_file = R"(
current-context: other
clusters:
- name: shared
  cluster: {server: https://second.example}
- name: own
  cluster: {server: https://own.example/prefix/}
users:
- name: admin
  user: {token: second-token}
- name: viewer
  user:
    client-certificate: viewer.crt
    client-key: /abs/viewer.key
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: ./plugin.sh
contexts:
- name: other
  context: {cluster: shared, user: admin}
- name: work
  context: {cluster: own, user: viewer}
)";

TEST(Kubeconfig, merges_files_with_the_first_definition_winning) {
    TempDir first_dir, second_dir;
    auto first = first_dir.write("config", first_file);
    auto second = second_dir.write("config", second_file);
    auto loaded = load_kubeconfig({.kubeconfig_env = first.string() + ":" + second.string()});
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // current-context comes from the only file that sets it; "other" names the cluster and user
    // that the first file defined first.
    EXPECT_EQ(loaded->context, "other");
    EXPECT_EQ(loaded->cluster.server, "https://first.example:6443");
    EXPECT_EQ(loaded->cluster.certificate_authority, first_dir.path() / "certs/ca.pem");
    EXPECT_EQ(loaded->user.token_file, first_dir.path() / "tokens/admin");
    EXPECT_FALSE(loaded->user.token.has_value());

    // In the other order the second file's entries win, and its relative paths follow it.
    auto swapped = load_kubeconfig({.kubeconfig_env = second.string() + "::" + first.string()});
    ASSERT_TRUE(swapped.has_value()) << swapped.error();
    EXPECT_EQ(swapped->cluster.server, "https://second.example");
    EXPECT_EQ(swapped->user.token, "second-token");
}

TEST(Kubeconfig, relative_paths_follow_the_file_that_names_them) {
    TempDir dir;
    std::string config(second_file);
    config.replace(config.find("current-context: other"), 22, "current-context: work");
    auto path = dir.write("nested/config", config);
    auto loaded = load_kubeconfig({.kubeconfig_env = path.string()});
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->cluster.server, "https://own.example/prefix/");
    EXPECT_EQ(loaded->user.client_certificate, dir.path() / "nested/viewer.crt");
    EXPECT_EQ(loaded->user.client_key, std::filesystem::path("/abs/viewer.key"));
    ASSERT_TRUE(loaded->user.exec.has_value());
    EXPECT_EQ(loaded->user.exec->command, (dir.path() / "nested/./plugin.sh").string());
}

TEST(Kubeconfig, loading_failures_name_their_cause) {
    TempDir dir;
    auto no_context = dir.write("no-context", "clusters: []\n");
    auto dangling = dir.write("dangling", "current-context: gone\ncontexts: []\n");
    auto broken = dir.write("broken", "clusters: [unclosed\n");
    auto home = dir.write("home/.kube/config", first_file);
    struct Row {
        std::string name;
        ConfigSources sources;
        std::string message_part;
    } rows[] = {
        {"nothing to read", {.kubeconfig_env = (dir.path() / "missing").string()}, "no kubeconfig file found"},
        {"no current context", {.kubeconfig_env = no_context.string()}, "current-context is not set"},
        {"unknown context", {.kubeconfig_env = dangling.string()}, "context \"gone\" not found"},
        {"invalid yaml", {.kubeconfig_env = broken.string()}, "invalid kubeconfig"},
        {"home config without a current context", {.home = (dir.path() / "home").string()}, "current-context is not set"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto loaded = load_kubeconfig(row.sources);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_NE(loaded.error().find(row.message_part), std::string::npos) << loaded.error();
    }
}

TEST(Kubeconfig, a_name_that_runs_on_over_later_lines_is_not_shown) {
    // The quote after current-context is closed only lines later, so the name holds a token.
    TempDir dir;
    auto runaway = dir.write("runaway", "current-context: 'gone\n"
                                        "users: [{name: u, user: {token: SECRET-TOKEN}}]'\n"
                                        "contexts: [{name: c, context: {cluster: k, user: u}}]\n");
    auto loaded = load_kubeconfig({.kubeconfig_env = runaway.string()});
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "context <a name of 52 bytes, not shown> not found");
}

TEST(ServerUrl, accepts_https_hosts_and_refuses_other_schemes) {
    struct Row {
        std::string url;
        std::string host;
        std::uint16_t port;
        std::string prefix;
        std::string host_header;
        bool is_ip;
    } rows[] = {
        {"https://api.example", "api.example", 443, "", "api.example", false},
        {"https://10.0.0.1:6443", "10.0.0.1", 6443, "", "10.0.0.1:6443", true},
        {"https://[::1]:8443/k8s/clusters/c1//", "::1", 8443, "/k8s/clusters/c1", "[::1]:8443", true},
        {"HTTPS://api.example:443/", "api.example", 443, "", "api.example", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        auto server = parse_server_url(row.url);
        ASSERT_TRUE(server.has_value()) << server.error();
        EXPECT_EQ(server->host, row.host);
        EXPECT_EQ(server->port, row.port);
        EXPECT_EQ(server->path_prefix, row.prefix);
        EXPECT_EQ(server->host_header, row.host_header);
        EXPECT_EQ(server->host_is_ip, row.is_ip);
    }
    for (std::string refused : {"http://api.example", "api.example:6443", "https://", "ftp://x"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(parse_server_url(refused).has_value());
    }
    EXPECT_NE(parse_server_url("http://api.example").error().find("only reached over HTTPS"), std::string::npos);
}

TEST(ServerUrl, refusals_show_no_password_and_no_text_a_quote_ran_on_over) {
    struct Row {
        std::string name, url, shown;
    } rows[] = {
        {"user info", "http://admin:SECRET@api.example:6443/x",
         "server URL \"http://admin:<redacted>@api.example:6443/x\""},
        {"quote left open in the file", "https://api.example users: - name: u user: password: SECRET",
         "invalid server URL <a URL of 59 bytes, not shown>"},
        {"user info after too many slashes", "https:////proxyuser:SECRET@proxy.example:3128",
         "server URL \"https:////proxyuser:<redacted>@proxy.example:3128\" has no host"},
        {"no password to hide", "https://", "server URL \"https://\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto refused = parse_server_url(row.url);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().find("SECRET"), std::string::npos) << refused.error();
        EXPECT_NE(refused.error().find(row.shown), std::string::npos) << refused.error();
    }
}

TEST(Proxy, no_proxy_entries_match_as_the_go_client_matches_them) {
    struct Row {
        std::string no_proxy, host;
        std::uint16_t port;
        bool excluded;
    } rows[] = {
        {"*", "anything", 443, true},
        {"example.com", "example.com", 443, true},
        {"example.com", "api.example.com", 443, true},
        {"example.com", "badexample.com", 443, false},
        {".example.com", "example.com", 443, false},
        {".example.com", "api.example.com", 443, true},
        {"*.example.com", "api.example.com", 443, true},
        {"example.com:6443", "example.com", 443, false},
        {"example.com:6443", "example.com", 6443, true},
        {"10.0.0.0/8", "10.1.2.3", 443, true},
        {"10.0.0.0/8", "11.1.2.3", 443, false},
        {"10.0.0.0/8", "ten.example", 443, false},
        {"fd00::/8", "fd12::1", 443, true},
        {"10.1.2.3", "10.1.2.3", 443, true},
        {" other.org , EXAMPLE.com ", "Example.COM", 443, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.no_proxy + " / " + row.host);
        EXPECT_EQ(no_proxy_matches(row.no_proxy, row.host, row.port), row.excluded);
    }
}

TEST(Proxy, proxy_url_wins_and_the_environment_respects_no_proxy_and_loopback) {
    auto remote = *parse_server_url("https://api.example:6443");
    auto loopback = *parse_server_url("https://127.0.0.1:6443");
    ConfigSources environment{.https_proxy = "http://user:pw@proxy.local:3128", .no_proxy = "internal.example"};

    auto from_env = choose_proxy(std::nullopt, remote, environment);
    ASSERT_TRUE(from_env.has_value() && from_env->has_value());
    EXPECT_EQ((*from_env)->host, "proxy.local");
    EXPECT_EQ((*from_env)->port, 3128);
    EXPECT_EQ((*from_env)->authorization, "Basic " + encode_base64("user:pw"));

    EXPECT_FALSE(choose_proxy(std::nullopt, loopback, environment)->has_value());
    environment.no_proxy = "example";
    EXPECT_FALSE(choose_proxy(std::nullopt, remote, environment)->has_value());

    auto explicit_proxy = choose_proxy("http://[::1]:8080", loopback, environment);
    ASSERT_TRUE(explicit_proxy.has_value() && explicit_proxy->has_value());
    EXPECT_EQ((*explicit_proxy)->host, "::1");
    EXPECT_FALSE(choose_proxy("socks5://proxy:1080", remote, {}).has_value());
}

TEST(Settings, building_reads_data_fields_and_fails_without_falling_back) {
    TempDir dir;
    LoadedKubeconfig config;
    config.cluster.server = "https://api.example";
    config.cluster.certificate_authority_data = encode_base64("CA-PEM");
    config.user.client_certificate = dir.write("client.crt", "CERT-PEM");
    config.user.client_key_data = encode_base64("KEY-PEM");
    config.user.username = "alice";
    config.user.password = "secret";
    auto settings = settings_from_kubeconfig(config, {});
    ASSERT_TRUE(settings.has_value()) << settings.error().display();
    EXPECT_EQ(settings->tls.ca_pem, "CA-PEM");
    EXPECT_EQ(settings->tls.client_certificate_pem, "CERT-PEM");
    EXPECT_EQ(settings->tls.client_key_pem, "KEY-PEM");
    ASSERT_TRUE(std::holds_alternative<BasicAuth>(settings->auth));

    struct Row {
        std::string name;
        LoadedKubeconfig config;
        std::string message_part;
    } rows[] = {
        {"plain http", {.cluster = {.server = "http://api.example"}}, "https"},
        {"bad base64", {.cluster = {.server = "https://a", .certificate_authority_data = "!!!"}}, "certificate-authority-data"},
        {"missing CA file", {.cluster = {.server = "https://a", .certificate_authority = dir.path() / "nope"}}, "nope"},
        {"missing token file", {.cluster = {.server = "https://a"}, .user = {.token_file = dir.path() / "tok"}}, "tok"},
        {"certificate without key", {.cluster = {.server = "https://a"}, .user = {.client_certificate_data = encode_base64("C")}},
         "together"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto failed = settings_from_kubeconfig(row.config, {});
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind(), ClusterError::Kind::InferConfig);
        EXPECT_NE(failed.error().display().find(row.message_part), std::string::npos) << failed.error().display();
    }
}

TEST(Settings, in_cluster_account_reads_the_mounted_files) {
    TempDir root;
    root.write("sa/token", "pod-token\n");
    root.write("sa/ca.crt", "CA");
    ConfigSources sources{.service_host = "fd00::1", .service_port = "443", .service_account_dir = root.path() / "sa"};
    auto settings = settings_in_cluster(sources);
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->server.host, "fd00::1");
    EXPECT_EQ(settings->tls.ca_pem, "CA");
    ASSERT_TRUE(std::holds_alternative<TokenFile>(settings->auth));

    sources.service_port.reset();
    EXPECT_NE(settings_in_cluster(sources).error().find("KUBERNETES_SERVICE_PORT"), std::string::npos);
    sources.service_port = "443";
    sources.service_account_dir = root.path() / "absent";
    EXPECT_NE(settings_in_cluster(sources).error().find("token"), std::string::npos);
}

TEST(ClientCreation, falls_back_to_in_cluster_only_when_no_kubeconfig_loads) {
    boost::asio::io_context context;
    TempDir root;
    root.write("sa/token", "pod-token");
    root.write("sa/ca.crt", "not a certificate");
    ConfigSources neither{.kubeconfig_env = (root.path() / "missing").string()};
    auto failed = ClusterClient::from_sources(context.get_executor(), neither);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ClusterError::Kind::InferConfig);
    EXPECT_NE(failed.error().display().find("no kubeconfig file found"), std::string::npos);
    EXPECT_NE(failed.error().display().find("KUBERNETES_SERVICE_HOST"), std::string::npos);

    // A kubeconfig that loads but cannot be built is final, even with an in-cluster account at hand.
    auto http_config = root.write("config", "current-context: c\nclusters: [{name: k, cluster: {server: 'http://x'}}]\n"
                                            "contexts: [{name: c, context: {cluster: k}}]\n");
    ConfigSources both{.kubeconfig_env = http_config.string(), .service_host = "10.0.0.1", .service_port = "443",
                       .service_account_dir = root.path() / "sa"};
    auto refused = ClusterClient::from_sources(context.get_executor(), both);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().display().find("does not use https"), std::string::npos) << refused.error().display();
}

TEST(ExecOutput, reads_tokens_certificates_and_expiry) {
    auto token = parse_exec_output(
        R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"T","expirationTimestamp":"2030-01-02T03:04:05Z"}})",
        "client.authentication.k8s.io/v1");
    ASSERT_TRUE(token.has_value()) << token.error().display();
    EXPECT_EQ(token->token, "T");
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*token->expiry), 1893553445);

    struct Row {
        std::string name, output;
    } rows[] = {
        {"not JSON", "token please"},
        {"wrong version", R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"T"}})"},
        {"no credential", R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{}})"},
        {"certificate without key",
         R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"clientCertificateData":"C"}})"},
        {"token that would end its header line",
         R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"T\r\nX-A: 1"}})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto failed = parse_exec_output(row.output, "client.authentication.k8s.io/v1");
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind(), ClusterError::Kind::Auth);
        EXPECT_EQ(failed.error().display().find("\"T\""), std::string::npos);
    }
}

TEST(ExecOutput, timestamps_with_fractions_and_offsets) {
    auto base = parse_rfc3339("2024-05-01T08:30:00Z");
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(parse_rfc3339("2024-05-01T08:30:00.123456Z"), base);
    EXPECT_EQ(parse_rfc3339("2024-05-01T10:30:00+02:00"), base);
    EXPECT_FALSE(parse_rfc3339("yesterday").has_value());
    EXPECT_FALSE(parse_rfc3339("2024-05-01T08:30:00").has_value());
}

}  // namespace
}  // namespace cluster::detail
