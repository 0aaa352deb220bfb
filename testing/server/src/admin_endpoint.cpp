/*
 * Answers the test server's control requests by matching the path and method and acting directly
 * on the server parts handed over in AdminTargets. Some requests report state as JSON, others
 * change it: they add or clear fault rules, empty the request log, compact the store or close the
 * watches. Commands with nothing to report answer with an empty JSON object.
 */
#include "admin_endpoint.hpp"

#include "api_status.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace testcluster {

namespace json = boost::json;

namespace {

ApiResponse json_ok(std::string body) { return ApiResponse{200, "application/json", std::move(body), {}}; }

std::string history_json(const ObjectStore& store) {
    std::string out = R"({"items":[)";
    bool first = true;
    for (const auto& record : store.history()) {
        if (!first) out += ',';
        first = false;
        // json_quote supplies the quotes around namespace and name, so the format has none there.
        // The stored object is already JSON text and goes in as it is; quoting it would turn it
        // into a string.
        out += fmt::format(R"({{"type":"{}","resourceVersion":"{}","resource":"{}","namespace":{},"name":{},"object":{}}})",
                           record.type, record.resource_version, resource_info(record.object->resource).plural,
                           json_quote(record.object->namespace_name), json_quote(record.object->name),
                           record.object->json);
    }
    return out + "]}";
}

ApiResponse faults_answer(const ApiRequest& request, FaultRegistry& faults) {
    if (request.method == "GET") return json_ok(json::serialize(faults.describe()));
    if (request.method == "DELETE") {
        faults.clear();
        return json_ok("{}");
    }
    if (request.method != "POST") return method_not_allowed();
    // With an error code the parser reports bad JSON instead of throwing, so the client gets a 400
    // with the reason. A document that parses but that the registry refuses gets a 400 as well.
    boost::system::error_code error;
    json::value document = json::parse(request.body, error);
    if (error) return bad_request(fmt::format("fault is not JSON: {}", error.message()));
    auto added = faults.add(document);
    if (!added) return bad_request(added.error());
    return json_ok("{}");
}

}  // namespace

ApiResponse admin_answer(const ApiRequest& request, AdminTargets& targets) {
    const std::string& path = request.path;
    const std::string& method = request.method;
    if (path == "/testcluster/faults") return faults_answer(request, targets.faults);
    if (path == "/testcluster/requests") {
        if (method == "GET") return json_ok(targets.requests.to_json());
        if (method == "DELETE") {
            targets.requests.clear();
            return json_ok("{}");
        }
        return method_not_allowed();
    }
    // From here on the method is part of the match, so a known path with another method falls
    // through to the 404 at the end. The fault and request-log paths above answer 405 instead.
    if (path == "/testcluster/history" && method == "GET") return json_ok(history_json(targets.store));
    if (path == "/testcluster/compact" && method == "POST") {
        targets.store.compact();
        // Read after the compaction, so the caller learns the version that is current once it is
        // done.
        return json_ok(fmt::format(R"({{"resourceVersion":"{}"}})", targets.store.current_resource_version()));
    }
    if (path == "/testcluster/close-watches" && method == "POST") {
        targets.close_watches();
        return json_ok("{}");
    }
    if (path == "/testcluster/stats" && method == "GET") {
        const ConnectionStats& connections = targets.connections;
        return json_ok(fmt::format(R"({{"connections":{{"open":{},"peak":{},"accepted":{}}},"requests":{}}})",
                                   connections.open(), connections.peak(), connections.accepted(),
                                   targets.requests.recorded_total()));
    }
    if (path == "/testcluster/resource-version" && method == "GET")
        return json_ok(fmt::format(R"({{"resourceVersion":"{}"}})", targets.store.current_resource_version()));
    return path_not_found(path);
}

}  // namespace testcluster
