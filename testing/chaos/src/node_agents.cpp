#include "node_agents.hpp"

#include <boost/json.hpp>

#include <set>

namespace chaos {

namespace json = boost::json;

namespace {

std::string text_of(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string{};
}

}  // namespace

NodeAgents::NodeAgents(testcluster::TestCluster& cluster, std::chrono::milliseconds work_time,
                       std::chrono::milliseconds poll_interval)
    : cluster_(cluster), work_time_(work_time), poll_interval_(poll_interval), thread_([this] { run(); }) {}

NodeAgents::~NodeAgents() {
    stopping_ = true;
    thread_.join();
}

void NodeAgents::run() {
    while (!stopping_) {
        try {
            poll();
        } catch (const std::exception&) {
            // The server is restarting or a request broke: the next poll sees the state afresh.
        }
        std::this_thread::sleep_for(poll_interval_);
    }
}

void NodeAgents::poll() {
    json::value list = json::parse(cluster_.list("nodeinstances", ""));
    const auto now = std::chrono::steady_clock::now();
    std::set<std::string> seen;
    for (json::value& item : list.at("items").as_array()) {
        json::object& object = item.as_object();
        json::object& metadata = object.at("metadata").as_object();
        json::object& spec = object.at("spec").as_object();
        const std::string status = text_of(spec, "status");
        if (status != "updating" && status != "rollback") continue;
        const std::string ns = text_of(metadata, "namespace");
        const std::string name = text_of(metadata, "name");
        const std::string upversion = text_of(spec, "upversion");
        const std::string key = ns + "/" + name + "@" + upversion;
        seen.insert(key);
        auto [since, first_seen] = working_since_.try_emplace(key, now);
        if (first_seen || now - since->second < work_time_) continue;
        spec["status"] = "idle";
        spec["version"] = upversion;
        object["apiVersion"] = "upgrade.nodeos.dev/v1";
        object["kind"] = "NodeInstance";
        auto answer = cluster_.request("PUT", testcluster::object_path("nodeinstances", ns, name), json::serialize(object));
        if (answer.status == 200) {
            ++finished_;
            working_since_.erase(key);
        }
    }
    std::erase_if(working_since_, [&](const auto& entry) { return !seen.contains(entry.first); });
}

}  // namespace chaos
