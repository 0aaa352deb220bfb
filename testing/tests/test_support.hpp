// Small helpers shared by the test server's integration tests: object JSON builders and JSON
// field access on answers.
#pragma once

#include <boost/json.hpp>
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace testcluster::test {

inline std::string nodeos_json(std::string_view name, std::string_view opstype = "update", int concurrent = 2,
                               std::string_view labels = "{}") {
    return fmt::format(
        R"({{"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeOS","metadata":{{"name":"{}","labels":{}}},)"
        R"("spec":{{"opstype":"{}","osversion":"8.2","concurrent":{},"downloadurl":"u","checksum":"c","cacert":"",)"
        R"("clientcert":"","clientkey":"k"}}}})",
        name, labels, opstype, concurrent);
}

inline std::string node_json(std::string_view name, std::string_view state = "idle", std::string_view labels = "{}") {
    return fmt::format(
        R"({{"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeInstance","metadata":{{"name":"{}","labels":{}}},)"
        R"("spec":{{"hostname":"{}","status":"{}","upversion":"8.1","version":"8.1","upcount":0}}}})",
        name, labels, name, state);
}

inline boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

inline std::string text_at(const boost::json::value& value, std::initializer_list<std::string_view> path) {
    const boost::json::value* node = &value;
    for (auto key : path) node = &node->at(key);
    return node->is_string() ? std::string(node->as_string()) : boost::json::serialize(*node);
}

inline std::string metadata_field(std::string_view object_json, std::string_view key) {
    return text_at(parse(object_json), {"metadata", key});
}

}  // namespace testcluster::test
