/*
 * Turns URL text into the parts a connection needs, and refuses what the download does not
 * support. parse_https_url checks scheme, host, user information and port before it builds an
 * HttpsUrl, whose strings are copies independent of the input. resolve_location only joins a
 * redirect to its base, so its result must go through parse_https_url before use. shown_url
 * accepts unchecked text, because messages also have to name URLs that were refused.
 */
#include "https_url.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

namespace download::detail {

namespace urls = boost::urls;

namespace {

bool valid_port(std::string_view port) {
    unsigned value = 0;
    const auto [end, failed] = std::from_chars(port.data(), port.data() + port.size(), value);
    return failed == std::errc{} && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

std::expected<std::string, std::string> host_of(const urls::url_view& url) {
    switch (url.host_type()) {
        case urls::host_type::ipv4: return url.host_ipv4_address().to_string();
        case urls::host_type::ipv6: return url.host_ipv6_address().to_string();
        case urls::host_type::name: return url.host_address();
        // What remains, such as the IPvFuture form, cannot be handed on as a name or an address.
        default: break;
    }
    return std::unexpected(std::string("the URL has a host form that is not supported"));
}

}  // namespace

std::expected<HttpsUrl, std::string> parse_https_url(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return std::unexpected(std::string("the URL is not a valid absolute URL"));
    const urls::url_view& url = *parsed;
    if (url.scheme_id() != urls::scheme::https) {
        return std::unexpected(fmt::format("the URL must use https, not \"{}\"", url.scheme()));
    }
    if (!url.has_authority() || url.encoded_host().empty()) {
        return std::unexpected(std::string("the URL has no host"));
    }
    if (url.has_userinfo()) {
        return std::unexpected(std::string("the URL must not carry a user name or password"));
    }
    if (url.has_port() && !valid_port(url.port())) {
        return std::unexpected(std::string("the URL has an invalid port"));
    }
    auto host = host_of(url);
    if (!host) return std::unexpected(host.error());
    std::string target(url.encoded_target());
    if (target.empty() || target.front() != '/') target.insert(0, "/");
    return HttpsUrl{std::string(text),
                    std::move(*host),
                    url.has_port() ? std::string(url.port()) : "443",
                    std::string(url.encoded_host_and_port()),
                    std::move(target),
                    url.host_type() != urls::host_type::name};
}

std::expected<std::string, std::string> resolve_location(std::string_view base, std::string_view location) {
    auto from = urls::parse_uri(base);
    auto to = urls::parse_uri_reference(location);
    if (!from || !to) return std::unexpected(std::string("its Location is not a valid URL"));
    urls::url resolved;
    if (auto done = urls::resolve(*from, *to, resolved); !done) {
        return std::unexpected(std::string("its Location cannot be resolved"));
    }
    return std::string(resolved.buffer());
}

}  // namespace download::detail

namespace download {

std::string shown_url(std::string_view text) {
    namespace urls = boost::urls;
    auto parsed = urls::parse_uri(text);
    // Text that does not parse is not echoed, since its query could not be told apart and cut off.
    if (!parsed) return "(not a valid URL)";
    const urls::url_view& url = *parsed;
    std::string shown = fmt::format("{}:", url.scheme());
    if (url.has_authority()) shown += fmt::format("//{}", url.encoded_host_and_port());
    shown += url.encoded_path();
    return shown;
}

}  // namespace download
