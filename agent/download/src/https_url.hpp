// The URLs a download may follow: absolute, https, with a host and no user information. Parsing
// yields what a connection needs (host, port, Host field, request target); a redirect's Location
// is resolved against the URL it came from. Messages show a URL without its query, which may
// carry a signed token.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "download/shown_url.hpp"

namespace download::detail {

struct HttpsUrl {
    std::string text;        // the URL as given, for resolving relative redirects
    std::string host;        // a DNS name or an address (IPv6 without brackets): connect and verify
    std::string port;        // "443" unless the URL names one
    std::string host_field;  // the Host header: host and port as written in the URL
    std::string target;      // path and query
    bool host_is_address = false;
};

// The message says what is wrong without repeating the URL; callers add the URL where it helps.
std::expected<HttpsUrl, std::string> parse_https_url(std::string_view text);

// The absolute URL a Location field points to; any scheme, checked by parse_https_url after.
std::expected<std::string, std::string> resolve_location(std::string_view base, std::string_view location);

using download::shown_url;

}  // namespace download::detail
