/*
 * Builds the HTTP requests as plain values of method, target, headers and body; sending them is
 * left to the caller. Names, the field selector and the continue token go through percent_encode
 * on their way into the target, so callers pass them raw. The two path helpers keep a node's or
 * pod's address the same for reading and for changing it.
 */
#include "api_requests.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace drain::detail {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// With no content type only Accept is set, as suits the GET requests, which have no body.
Headers json_headers(std::string_view content_type = {}) {
    Headers headers{{"Accept", "application/json"}};
    if (!content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
    return headers;
}

std::string node_path(std::string_view node) { return "/api/v1/nodes/" + percent_encode(node); }

std::string pod_path(std::string_view ns, std::string_view name) {
    return fmt::format("/api/v1/namespaces/{}/pods/{}", percent_encode(ns), percent_encode(name));
}

// The explicit ranges do not depend on the locale, and a negative char (a UTF-8 byte where char is
// signed) falls outside them and gets encoded.
bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        if (unreserved(c)) {
            encoded += c;
        } else {
            // The cast keeps bytes above 0x7F from widening to negative numbers: byte 0xC3 gives
            // %C3, and '/' gives %2F, so it cannot split a path segment.
            encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return encoded;
}

cluster::HttpRequest get_node_request(std::string_view node) {
    return cluster::HttpRequest{"GET", node_path(node), json_headers(), {}};
}

cluster::HttpRequest patch_node_request(std::string_view node, std::string body) {
    return cluster::HttpRequest{"PATCH", node_path(node), json_headers("application/merge-patch+json"),
                                std::move(body)};
}

cluster::HttpRequest list_node_pods_request(std::string_view node, std::string_view continue_token) {
    // The selector's own '=' is encoded too: node n1 gives fieldSelector=spec.nodeName%3Dn1.
    auto target = fmt::format("/api/v1/pods?fieldSelector={}&limit={}", percent_encode("spec.nodeName=" + std::string(node)),
                              pod_page_limit);
    if (!continue_token.empty()) target += "&continue=" + percent_encode(continue_token);
    return cluster::HttpRequest{"GET", std::move(target), json_headers(), {}};
}

cluster::HttpRequest get_pod_request(std::string_view ns, std::string_view name) {
    return cluster::HttpRequest{"GET", pod_path(ns, name), json_headers(), {}};
}

cluster::HttpRequest evict_pod_request(std::string_view ns, std::string_view name) {
    // The body carries the raw names, since JSON serialization does its own escaping; only the
    // path needs them percent-encoded.
    boost::json::object eviction{
        {"kind", "Eviction"},
        {"apiVersion", "policy/v1"},
        {"metadata", {{"name", name}, {"namespace", ns}}},
        {"deleteOptions", boost::json::object{}},
    };
    return cluster::HttpRequest{"POST", pod_path(ns, name) + "/eviction", json_headers("application/json"),
                                boost::json::serialize(eviction)};
}

}  // namespace drain::detail
