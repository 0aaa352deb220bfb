// Splits a request target into its percent-decoded path and its form-decoded query pairs (a plus
// sign is a space, as in the query strings clients build with the WHATWG form serializer).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testcluster {

struct RequestTarget {
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
};

std::optional<RequestTarget> parse_request_target(std::string_view target);

}  // namespace testcluster
