/*
 * Turns URL text into connection targets and decides whether a server is reached directly or
 * through a proxy. parse_server_url produces the ServerUrl that choose_proxy takes next;
 * choose_proxy picks a proxy text, lets no_proxy_matches veto one that came from ConfigSources,
 * and hands the text to parse_proxy_url. URLs that cannot be used come back as error strings, with
 * server URLs put through shown_url before they are quoted. The functions share no state, so each
 * result depends on its arguments alone.
 */
#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "client_settings.hpp"

namespace cluster::detail {

namespace {

namespace ip = boost::asio::ip;

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 0x7F.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Narrows the view without copying, so the result is valid only as long as the caller's text.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

bool in_network(const ip::address& address, std::string_view cidr) {
    boost::system::error_code failed;
    if (address.is_v4()) {
        auto network = ip::make_network_v4(std::string(cidr), failed);
        return !failed && ip::make_network_v4(address.to_v4(), network.prefix_length()).canonical() ==
                              network.canonical();
    }
    auto network = ip::make_network_v6(std::string(cidr), failed);
    return !failed &&
           ip::make_network_v6(address.to_v6(), network.prefix_length()).canonical() == network.canonical();
}

// Splits "name:port" or "[v6]:port"; a bare IPv6 address keeps its colons.
std::pair<std::string, std::optional<std::uint16_t>> split_port(std::string_view entry) {
    if (entry.starts_with('[')) {
        auto close = entry.find(']');
        // For "[::1]:443" the bracket closes at index 4, so three characters from index 1 give
        // "::1".
        std::string host(entry.substr(1, close == std::string_view::npos ? entry.size() - 1 : close - 1));
        if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
            return {host, static_cast<std::uint16_t>(std::atoi(std::string(entry.substr(close + 2)).c_str()))};
        }
        return {host, std::nullopt};
    }
    auto colon = entry.rfind(':');
    // First and last colon being the same means there is just one: "api:6443" splits at index 3,
    // while "fd00::1" falls through whole.
    if (colon != std::string_view::npos && entry.find(':') == colon) {
        return {std::string(entry.substr(0, colon)),
                static_cast<std::uint16_t>(std::atoi(std::string(entry.substr(colon + 1)).c_str()))};
    }
    return {std::string(entry), std::nullopt};
}

// Expects host in lower case already, as no_proxy_matches passes it; only the entry is lowered
// here.
bool entry_matches(std::string_view raw_entry, const std::string& host, std::uint16_t port) {
    std::string entry = lower(trimmed(raw_entry));
    if (entry.empty()) return false;
    if (entry == "*") return true;
    auto address = as_address(host);
    // A block is compared with literal addresses only; a host given by name never matches one, and
    // no lookup is made.
    if (entry.find('/') != std::string::npos) return address && in_network(*address, entry);
    auto [entry_host, entry_port] = split_port(entry);
    if (entry_port && *entry_port != port) return false;
    // Comparing parsed addresses makes different spellings of one IPv6 address equal, and keeps
    // address entries out of the suffix tests below.
    if (auto entry_address = as_address(entry_host)) return address && *address == *entry_address;
    // Dropping the star leaves ".example.com", which matches "a.example.com" but not
    // "example.com". A plain "example.com" entry matches both, and the dot added in the last test
    // keeps "badexample.com" out.
    if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
    if (entry_host.starts_with('.')) return host.ends_with(entry_host);
    return host == entry_host || host.ends_with("." + entry_host);
}

std::expected<ProxySettings, std::string> parse_proxy_url(std::string_view text) {
    std::string url(text);
    if (url.find("://") == std::string::npos) url = "http://" + url;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected("invalid proxy URL: " + parsed.error().message());
    if (lower(parsed->scheme()) != "http") {
        return std::unexpected("unsupported proxy scheme \"" + std::string(parsed->scheme()) +
                               "\": only http:// (CONNECT) proxies are supported");
    }
    ProxySettings proxy;
    proxy.host = parsed->host_address();
    if (proxy.host.empty()) return std::unexpected(std::string("invalid proxy URL: no host"));
    if (parsed->has_port()) proxy.port = parsed->port_number();
    if (parsed->has_userinfo()) {
        // user() and password() return percent-decoded text, so a password written "p%40ss" is
        // encoded as "p@ss".
        proxy.authorization = "Basic " + encode_base64(std::string(parsed->user()) + ":" + std::string(parsed->password()));
    }
    return proxy;
}

}  // namespace

// Takes literal addresses only, with IPv6 given without brackets. A host name yields nullopt,
// which is how callers here tell names from addresses.
std::optional<ip::address> as_address(std::string_view text) {
    boost::system::error_code failed;
    auto address = ip::make_address(std::string(text), failed);
    if (failed) return std::nullopt;
    return address;
}

// Only an IPv6 literal gets brackets, which keep its colons apart from the one before a port.
std::string ServerUrl::bracketed_host() const {
    return host_is_ip && host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string ServerUrl::display() const {
    return "https://" + bracketed_host() + (port == 443 ? "" : ":" + std::to_string(port)) + path_prefix;
}

// How an error text shows a server URL: quoted, with any password hidden, when it is one token of
// printable characters; else by its length only. A quote left open in a kubeconfig makes the URL
// run on over the lines after it, and those may hold a token or a password that must not reach a
// log line.
std::string shown_url(std::string_view url) {
    const bool one_token = url.size() <= 2048 && std::all_of(url.begin(), url.end(), [](char c) {
        return c > ' ' && c < 0x7F && c != '"' && c != '\'' && c != '\\';
    });
    if (!one_token) return "<a URL of " + std::to_string(url.size()) + " bytes, not shown>";
    // Hidden is everything from the first colon after the scheme to the last "@" before the query,
    // more than the user info of a well-formed URL, so that a password stays hidden in a mistyped
    // one ("https:////user:password@host") too.
    std::string shown(url);
    const auto scheme_end = shown.find("://");
    if (scheme_end != std::string::npos) {
        const auto start = scheme_end + 3;
        const auto query = std::min(shown.find_first_of("?#", start), shown.size());
        const auto at = shown.rfind('@', query);
        const auto colon = shown.find(':', start);
        if (at != std::string::npos && at >= start && colon < at) {
            shown.replace(colon + 1, at - colon - 1, "<redacted>");
        }
    }
    return "\"" + shown + "\"";
}

std::expected<ServerUrl, std::string> parse_server_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected("invalid server URL " + shown_url(url) + ": " + parsed.error().message());
    if (lower(parsed->scheme()) != "https") {
        return std::unexpected("server URL " + shown_url(url) +
                               " does not use https; the API server is only reached over HTTPS");
    }
    ServerUrl server;
    auto type = parsed->host_type();
    // Refuses a URL without an authority as well as the IPvFuture address form.
    if (type != boost::urls::host_type::name && type != boost::urls::host_type::ipv4 &&
        type != boost::urls::host_type::ipv6) {
        return std::unexpected("server URL " + shown_url(url) + " has no usable host");
    }
    server.host = parsed->host_address();
    if (server.host.empty()) return std::unexpected("server URL " + shown_url(url) + " has no host");
    server.host_is_ip = type != boost::urls::host_type::name;
    if (parsed->has_port()) server.port = parsed->port_number();
    // The path stays percent-encoded, and its trailing slashes go: "/k8s/c1/" becomes "/k8s/c1"
    // and a lone "/" becomes empty.
    server.path_prefix = std::string(parsed->encoded_path());
    while (!server.path_prefix.empty() && server.path_prefix.back() == '/') server.path_prefix.pop_back();
    server.host_header = std::string(parsed->encoded_host_and_port());
    if (server.port == 443 && parsed->has_port()) server.host_header = std::string(parsed->encoded_host());
    return server;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
    std::string lowered = lower(host);
    std::string_view rest = no_proxy;
    while (true) {
        auto comma = rest.find(',');
        // When no comma is left, substr with npos takes the whole remainder, so the last entry is
        // tested before the loop gives up. Empty entries, as in "a,,b", match nothing.
        if (entry_matches(rest.substr(0, comma), lowered, port)) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

// An empty optional means a direct connection; an error means the chosen text is unusable as a
// proxy. A non-empty proxy_url wins outright, so the loopback and NO_PROXY exclusions apply only
// to the proxy from sources.
std::expected<std::optional<ProxySettings>, std::string> choose_proxy(const std::optional<std::string>& proxy_url,
                                                                      const ServerUrl& server,
                                                                      const ConfigSources& sources) {
    std::optional<std::string> chosen = proxy_url;
    if (!chosen || chosen->empty()) {
        if (!sources.https_proxy || sources.https_proxy->empty()) return std::nullopt;
        // As the Go HTTP client does: loopback targets are never proxied, and NO_PROXY excludes hosts.
        auto address = as_address(server.host);
        if (lower(server.host) == "localhost" || (address && address->is_loopback())) return std::nullopt;
        if (sources.no_proxy && no_proxy_matches(*sources.no_proxy, server.host, server.port)) return std::nullopt;
        chosen = sources.https_proxy;
    }
    auto proxy = parse_proxy_url(*chosen);
    if (!proxy) return std::unexpected(proxy.error());
    return std::optional<ProxySettings>(std::move(*proxy));
}

}  // namespace cluster::detail
