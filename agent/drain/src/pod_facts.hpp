// A pod as the drain reads it: who it is (namespace, name, UID), how far it has come (phase,
// terminating) and who made it (its controller reference, the mirror annotation), read from one
// page of a PodList or from a single Pod answer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace drain::detail {

struct ControllerRef {
    std::string api_version;
    std::string kind;
    std::string name;
};

struct PodFacts {
    std::string ns;
    std::string name;
    std::string uid;
    std::string phase;
    bool terminating = false;  // metadata.deletionTimestamp is set
    bool mirror = false;       // the kubelet's copy of a static pod
    std::optional<ControllerRef> controller;

    std::string key() const { return ns + "/" + name; }
    bool finished() const { return phase == "Succeeded" || phase == "Failed"; }
};

struct PodPage {
    std::vector<PodFacts> pods;
    std::string continue_token;  // empty on the last page
};

std::expected<PodFacts, std::string> read_pod(const boost::json::value& pod);
std::expected<PodFacts, std::string> read_pod(std::string_view body);
std::expected<PodPage, std::string> read_pod_page(std::string_view body);

}  // namespace drain::detail
