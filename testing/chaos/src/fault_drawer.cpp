#include "fault_drawer.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace chaos {

namespace json = boost::json;

namespace {

// The operator lists NodeOS objects across all namespaces (list and watch) and, per namespace,
// lists and merge-patches NodeInstance objects. The harness's node agents list across all
// namespaces and write with PUT, so rules on these methods and paths never hit them.
constexpr std::string_view namespaced_prefix = "/apis/upgrade.nodeos.dev/v1/namespaces/";
constexpr std::string_view nodeos_collection = "/apis/upgrade.nodeos.dev/v1/nodeoss";

// One bag: the kinds in the proportions a run should meet them; a restart costs the most time.
constexpr std::array bag_contents{FaultKind::ServerError, FaultKind::ServerError, FaultKind::TooManyRequests,
                                  FaultKind::Slow,        FaultKind::Slow,        FaultKind::CutWatch,
                                  FaultKind::WatchExpired, FaultKind::Reset,      FaultKind::Reset,
                                  FaultKind::Restart};

std::string status_text(int code, std::string_view reason, std::string_view message, std::string_view details) {
    json::object status{{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object{}}, {"status", "Failure"},
                        {"message", message}, {"reason", reason}};
    if (!details.empty()) status["details"] = json::parse(details);
    status["code"] = code;
    return json::serialize(status);
}

}  // namespace

std::string_view fault_kind_name(FaultKind kind) {
    switch (kind) {
        case FaultKind::ServerError: return "server-error";
        case FaultKind::TooManyRequests: return "too-many-requests";
        case FaultKind::Slow: return "slow";
        case FaultKind::CutWatch: return "cut-watch";
        case FaultKind::WatchExpired: return "watch-expired";
        case FaultKind::Reset: return "reset";
        case FaultKind::Restart: return "restart";
    }
    return "";
}

FaultDrawer::FaultDrawer(std::uint32_t seed) : random_(seed) {}

int FaultDrawer::between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

FaultKind FaultDrawer::next_kind() {
    if (bag_.empty()) {
        bag_.assign(bag_contents.begin(), bag_contents.end());
        std::shuffle(bag_.begin(), bag_.end(), random_);
    }
    FaultKind kind = bag_.back();
    bag_.pop_back();
    return kind;
}

json::object FaultDrawer::request_target() {
    switch (between(0, 3)) {
        case 0: return json::object{{"method", "PATCH"}, {"path", namespaced_prefix}};
        case 1: return json::object{{"method", "GET"}, {"path", nodeos_collection}, {"watch", false}};
        default: return json::object{{"method", "GET"}, {"path", namespaced_prefix}, {"watch", false}};
    }
}

// What the API server (or a proxy in front of it) answers when it fails: the server's own Status
// bodies for 500, 503 and 504, and a proxy's HTML page for 502.
json::object FaultDrawer::server_error(json::object rule) {
    switch (between(0, 3)) {
        case 0:
            rule["status"] = 500;
            rule["body"] = status_text(500, "InternalError", "Internal error occurred: injected server error",
                                       R"({"causes":[{"message":"injected server error"}]})");
            break;
        case 1:
            rule["status"] = 502;
            rule["content_type"] = "text/html";
            rule["body"] = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
                           "Gateway</h1></center>\r\n</body>\r\n</html>\r\n";
            break;
        case 2:
            rule["status"] = 503;
            rule["body"] = status_text(503, "ServiceUnavailable", "the server is currently unable to handle the request", {});
            break;
        default:
            rule["status"] = 504;
            rule["body"] = status_text(504, "Timeout",
                                       "Timeout: request did not complete within the allotted timeout", "{}");
            break;
    }
    return rule;
}

// Flow control refuses in plain text, with Retry-After (or, from a server that leaves it out,
// without); storage-level code refuses with a Status that names the wait.
json::object FaultDrawer::too_many_requests(json::object rule) {
    switch (between(0, 2)) {
        case 0:
            rule["action"] = "throttle";
            rule["retry_after_seconds"] = between(1, 2);
            break;
        case 1:
            rule["action"] = "throttle";
            rule["retry_after_seconds"] = nullptr;
            break;
        default:
            rule["status"] = 429;
            rule["reason"] = "TooManyRequests";
            rule["message"] = "Too many requests: injected overload";
            rule["retry_after_seconds"] = 1;
            break;
    }
    return rule;
}

DrawnFault FaultDrawer::next() {
    DrawnFault fault;
    fault.kind = next_kind();
    json::object rule;
    switch (fault.kind) {
        case FaultKind::ServerError:
            fault.requests = between(1, 3);
            rule = request_target();
            rule["count"] = fault.requests;
            rule = server_error(std::move(rule));
            break;
        case FaultKind::TooManyRequests:
            fault.requests = between(1, 3);
            rule = request_target();
            rule["count"] = fault.requests;
            rule = too_many_requests(std::move(rule));
            break;
        case FaultKind::Slow:
            rule = request_target();
            rule["action"] = "delay";
            rule["delay_ms"] = between(200, 3000);
            break;
        case FaultKind::CutWatch:
            fault.close_watches = true;
            rule = json::object{{"action", "cut_watch"}, {"method", "GET"}, {"path", nodeos_collection}, {"watch", true},
                                {"after_events", 0}, {"close_notify", between(0, 1) == 1}};
            break;
        case FaultKind::WatchExpired:
            fault.close_watches = true;
            rule = json::object{{"action", "error_event"}, {"method", "GET"}, {"path", nodeos_collection},
                                {"watch", true}, {"after_events", 0}, {"code", 410}, {"reason", "Expired"},
                                {"message", "too old resource version: 1 (2)"}};
            break;
        case FaultKind::Reset:
            // Half of the answer (the default), or only its first bytes: inside the status line,
            // the headers or the body.
            rule = request_target();
            rule["action"] = "reset";
            if (between(0, 1) == 1) rule["after_bytes"] = between(0, 400);
            break;
        case FaultKind::Restart:
            fault.down_for = std::chrono::milliseconds(between(0, 1500));
            break;
    }
    if (!rule.empty()) fault.rule_json = json::serialize(rule);
    return fault;
}

std::chrono::milliseconds FaultDrawer::pause() { return std::chrono::milliseconds(between(200, 1500)); }

}  // namespace chaos
