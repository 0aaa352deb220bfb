#include "fault_drawer.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace chaos {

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

std::string FaultDrawer::request_target() {
    switch (between(0, 3)) {
        case 0: return fmt::format(R"("method":"PATCH","path":"{}")", namespaced_prefix);
        case 1: return fmt::format(R"("method":"GET","path":"{}","watch":false)", nodeos_collection);
        default: return fmt::format(R"("method":"GET","path":"{}","watch":false)", namespaced_prefix);
    }
}

DrawnFault FaultDrawer::next() {
    DrawnFault fault;
    fault.kind = next_kind();
    switch (fault.kind) {
        case FaultKind::ServerError: {
            static constexpr std::array statuses{500, 502, 503, 504};
            fault.requests = between(1, 3);
            int status = statuses[static_cast<std::size_t>(between(0, 3))];
            fault.rule_json = fmt::format(R"({{{},"count":{},"status":{},"message":"injected server error"}})",
                                          request_target(), fault.requests, status);
            break;
        }
        case FaultKind::TooManyRequests:
            fault.requests = between(1, 3);
            fault.rule_json = fmt::format(
                R"({{{},"count":{},"status":429,"reason":"TooManyRequests","message":"injected overload"}})",
                request_target(), fault.requests);
            break;
        case FaultKind::Slow:
            fault.rule_json = fmt::format(R"({{"action":"delay",{},"delay_ms":{}}})", request_target(), between(200, 3000));
            break;
        case FaultKind::CutWatch:
            fault.close_watches = true;
            fault.rule_json = fmt::format(R"({{"action":"cut_watch","method":"GET","path":"{}","watch":true,)"
                                          R"("after_events":0,"close_notify":{}}})",
                                          nodeos_collection, between(0, 1) == 1);
            break;
        case FaultKind::WatchExpired:
            fault.close_watches = true;
            fault.rule_json = fmt::format(R"({{"action":"error_event","method":"GET","path":"{}","watch":true,)"
                                          R"("after_events":0,"code":410,"reason":"Expired",)"
                                          R"("message":"too old resource version"}})",
                                          nodeos_collection);
            break;
        case FaultKind::Reset: {
            // Half of the answer (the default), or only its first bytes: inside the status line,
            // the headers or the body.
            std::string cut = between(0, 1) == 0 ? std::string{} : fmt::format(R"(,"after_bytes":{})", between(0, 400));
            fault.rule_json = fmt::format(R"({{"action":"reset",{}{}}})", request_target(), cut);
            break;
        }
        case FaultKind::Restart:
            fault.down_for = std::chrono::milliseconds(between(0, 1500));
            break;
    }
    return fault;
}

std::chrono::milliseconds FaultDrawer::pause() { return std::chrono::milliseconds(between(200, 1500)); }

}  // namespace chaos
