#include "fault_drawer.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace chaos {

namespace json = boost::json;

namespace {

// The requests of the operator and of the node agents, by method and path prefix. The operator
// lists and watches NodeOS objects across namespaces and lists and merge-patches NodeInstance
// objects per namespace; an agent reads, watches and patches its own NodeInstance, watches its
// namespace's NodeOS objects, reads and cordons its Node, lists the Node's pods, evicts them and
// reads them until they are gone. The harness's kubelets and workload controller write through
// some of these paths too, and meet the faults as a real kubelet and controller would; what the
// harness observes (cluster-wide NodeInstance lists, the admin endpoint) no rule names.
constexpr std::string_view namespaced_prefix = "/apis/upgrade.nodeos.dev/v1/namespaces/";
constexpr std::string_view nodeos_collection = "/apis/upgrade.nodeos.dev/v1/nodeoss";

struct RequestTarget {
    std::string_view method;
    std::string_view path;
};
constexpr std::array request_targets{
    RequestTarget{"PATCH", namespaced_prefix},      // marks, an agent's reports and phases
    RequestTarget{"GET", nodeos_collection},        // the operator's NodeOS list
    RequestTarget{"GET", namespaced_prefix},        // the operator's lists, an agent's reads
    RequestTarget{"GET", "/api/v1/nodes"},          // an agent's reads of its Node
    RequestTarget{"PATCH", "/api/v1/nodes/"},       // cordon, uncordon, a kubelet's status
    RequestTarget{"GET", "/api/v1/pods"},           // an agent's list of its Node's pods
    RequestTarget{"GET", "/api/v1/namespaces/"},    // an agent's reads of an evicted pod
    RequestTarget{"POST", "/api/v1/namespaces/"},   // evictions, the workload controller's new pods
};

// One bag: the kinds in the proportions a run should meet them; a restart costs the most time.
constexpr std::array bag_contents{FaultKind::ServerError, FaultKind::ServerError, FaultKind::TooManyRequests,
                                  FaultKind::Slow,        FaultKind::Slow,        FaultKind::CutWatch,
                                  FaultKind::WatchExpired, FaultKind::Reset,      FaultKind::Reset,
                                  FaultKind::Restart,     FaultKind::AgentKill,   FaultKind::AgentKill};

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
        case FaultKind::AgentKill: return "agent-kill";
    }
    return "";
}

FaultDrawer::FaultDrawer(std::uint32_t seed) : random_(seed) {}

int FaultDrawer::between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

std::size_t FaultDrawer::index_below(std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
}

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
    const RequestTarget& target = request_targets[index_below(request_targets.size())];
    json::object rule{{"method", target.method}, {"path", target.path}};
    if (target.method == "GET") rule["watch"] = false;  // watches have faults of their own
    return rule;
}

// The operator's watch of every NodeOS, or the agents' watches in their namespaces.
std::string_view FaultDrawer::watch_path() { return between(0, 1) == 0 ? nodeos_collection : namespaced_prefix; }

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
            rule = json::object{{"action", "cut_watch"}, {"method", "GET"}, {"path", watch_path()}, {"watch", true},
                                {"after_events", 0}, {"close_notify", between(0, 1) == 1}};
            break;
        case FaultKind::WatchExpired:
            fault.close_watches = true;
            rule = json::object{{"action", "error_event"}, {"method", "GET"}, {"path", watch_path()},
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
        case FaultKind::AgentKill:
            fault.agent = static_cast<std::uint32_t>(between(0, 1 << 20));
            if (between(0, 1) == 1)
                fault.kill_after = kill_after_steps[index_below(kill_after_steps.size())];
            break;
    }
    if (!rule.empty()) fault.rule_json = json::serialize(rule);
    return fault;
}

std::chrono::milliseconds FaultDrawer::pause() { return std::chrono::milliseconds(between(200, 1500)); }

}  // namespace chaos
