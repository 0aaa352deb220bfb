// The client's resolved settings: where the API server is, how to reach it (directly or through
// an HTTP CONNECT proxy), how to verify it, and which credential to present. Built once at
// start-up from a kubeconfig or the in-cluster service account; never changed afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>

#include "cluster/cluster_error.hpp"
#include "cluster/config_sources.hpp"
#include "cluster/options.hpp"
#include "kubeconfig.hpp"

namespace cluster::detail {

struct ServerUrl {
    std::string host;  // without brackets for IPv6
    bool host_is_ip = false;
    std::uint16_t port = 443;
    std::string path_prefix;  // trailing slashes removed
    std::string host_header;  // host, bracketed for IPv6, with the port unless it is 443

    std::string bracketed_host() const;  // the host, in brackets when it is an IPv6 address
    std::string display() const;         // https://host[:port]/prefix
};

// The IP address a host name spells, or none for a DNS name.
std::optional<boost::asio::ip::address> as_address(std::string_view text);

// Parses an https URL; any other scheme is refused.
std::expected<ServerUrl, std::string> parse_server_url(std::string_view url);

struct ProxySettings {
    std::string host;
    std::uint16_t port = 80;
    std::optional<std::string> authorization;  // "Basic ..." from user info in the proxy URL
};

struct TlsSettings {
    std::optional<std::string> ca_pem;
    bool insecure = false;
    std::optional<std::string> server_name;  // tls-server-name: verified and sent as SNI
    std::optional<std::string> client_certificate_pem;
    std::optional<std::string> client_key_pem;
};

struct NoAuth {};
struct StaticToken {
    std::string token;
};
// A token read from a file that is rotated underneath us (service-account tokens, tokenFile).
struct TokenFile {
    std::filesystem::path path;
};
struct BasicAuth {
    std::string username;
    std::string password;
};
struct ExecAuth {
    ExecConfig config;
    std::optional<boost::json::object> cluster_info;  // the "cluster" object of KUBERNETES_EXEC_INFO
};
using AuthSettings = std::variant<NoAuth, StaticToken, TokenFile, BasicAuth, ExecAuth>;

struct ClientSettings {
    ServerUrl server;
    TlsSettings tls;
    std::optional<ProxySettings> proxy;
    AuthSettings auth;
    // "PROGRAM/VERSION (PLATFORM)": set by whoever creates the client, never by the kubeconfig or
    // a credential, and holding nothing secret.
    std::string user_agent;
    // Set by whoever creates the client, like the User-Agent.
    ClientLimits limits;
};

// Turns a loaded kubeconfig into settings: reads the files it names and decodes the data fields.
// A failure here is final; it never falls back to the in-cluster account.
std::expected<ClientSettings, ClusterError> settings_from_kubeconfig(const LoadedKubeconfig& config,
                                                                    const ConfigSources& sources);

// The in-cluster service account, or why it cannot be used.
std::expected<ClientSettings, std::string> settings_in_cluster(const ConfigSources& sources);

// The proxy for the server: the kubeconfig's proxy-url, else HTTPS_PROXY unless NO_PROXY covers
// the server.
std::expected<std::optional<ProxySettings>, std::string> choose_proxy(const std::optional<std::string>& proxy_url,
                                                                      const ServerUrl& server,
                                                                      const ConfigSources& sources);

// True when a NO_PROXY list excludes the host (and port) from proxying.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port);

// The whole content of a file; the error names the file as `what` and says why it is unreadable.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::string_view what);

// A credential goes into its header line as it is: a control character (a line break above all)
// would end that line early and let the rest stand as headers of their own, a second User-Agent
// among them. Such a credential is refused wherever it comes from.
bool fits_in_a_header(std::string_view value);

std::expected<std::string, std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace cluster::detail
