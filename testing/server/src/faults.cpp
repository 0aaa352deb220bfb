/*
 * Turns JSON fault descriptions into rules, keeps them in arrival order and hands them to requests
 * until their counts run out. A description is parsed completely before it reaches the shared
 * list; the list and the refusal window sit behind one mutex, because sessions run on several
 * threads. The server takes at most one rule per request and gets a copy, which it can hold across
 * suspensions without the lock. It then asks that copy for a direct answer; when there is none,
 * the server applies the fault to the real answer or to the watch stream.
 */
#include "faults.hpp"

#include "api_status.hpp"
#include "base64.hpp"
#include "json_member.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace testcluster {

namespace json = boost::json;

namespace {

std::expected<FaultAction, std::string> action_from(std::string_view name) {
    if (name == "respond") return FaultAction::Respond;
    if (name == "throttle") return FaultAction::Throttle;
    if (name == "add_headers") return FaultAction::AddHeaders;
    if (name == "delay") return FaultAction::Delay;
    if (name == "cut_watch") return FaultAction::CutWatch;
    if (name == "error_event") return FaultAction::ErrorEvent;
    if (name == "redirect") return FaultAction::Redirect;
    if (name == "reset") return FaultAction::Reset;
    return std::unexpected(fmt::format("unknown fault action \"{}\"", name));
}

// The inverse of action_from, used when rules are listed; a new action needs its name in both.
std::string_view action_name(FaultAction action) {
    switch (action) {
        case FaultAction::Respond: return "respond";
        case FaultAction::Throttle: return "throttle";
        case FaultAction::AddHeaders: return "add_headers";
        case FaultAction::Delay: return "delay";
        case FaultAction::CutWatch: return "cut_watch";
        case FaultAction::ErrorEvent: return "error_event";
        case FaultAction::Redirect: return "redirect";
        case FaultAction::Reset: return "reset";
    }
    return "";
}

// A missing member and one that is not an integer look the same to the caller: "count": 2.0 is a
// double, so it yields the fallback.
std::int64_t number_of(const json::object& object, std::string_view key, std::int64_t fallback) {
    const json::value* value = object.if_contains(key);
    return value && value->is_int64() ? value->as_int64() : value && value->is_uint64() ? static_cast<std::int64_t>(value->as_uint64()) : fallback;
}

// Reads rule.action, so the action must be set before this is called.
std::expected<void, std::string> parse_answer_extras(const json::object& object, FaultRule& rule) {
    // Set before the member is read so that null can take it away: for a throttle, absent gives 1,
    // null gives no value and 5 gives 5.
    if (rule.action == FaultAction::Throttle) rule.retry_after_seconds = 1;
    if (const json::value* retry = object.if_contains("retry_after_seconds")) {
        if (retry->is_null()) {
            rule.retry_after_seconds.reset();
        } else if (retry->is_int64() && retry->as_int64() >= 0) {
            rule.retry_after_seconds = static_cast<unsigned>(retry->as_int64());
        } else {
            return std::unexpected("retry_after_seconds must be a number of seconds or null");
        }
    }
    if (const json::value* headers = object.if_contains("headers")) {
        if (!headers->is_object()) return std::unexpected("headers must be an object of header names and texts");
        for (const auto& [name, value] : headers->as_object()) {
            if (!value.is_string()) return std::unexpected("headers must be an object of header names and texts");
            rule.headers.emplace_back(std::string(name), std::string(value.as_string()));
        }
    }
    return {};
}

std::expected<FaultRule, std::string> parse_rule(const json::object& object) {
    FaultRule rule;
    auto action = action_from(string_member(object, "action", "respond"));
    if (!action) return std::unexpected(action.error());
    rule.action = *action;
    rule.method = string_member(object, "method");
    rule.path = string_member(object, "path");
    // Anything but "exact" means prefix. An absent path then normally leaves an empty prefix,
    // which every path starts with.
    rule.prefix = string_member(object, "match", "prefix") != "exact";
    if (const json::value* watch = object.if_contains("watch"); watch && watch->is_bool()) rule.watch = watch->as_bool();
    rule.remaining = number_of(object, "count", 1);
    // take() counts down positive values only, so a stored 0 would never run out and would act
    // like -1.
    if (rule.remaining == 0) return std::unexpected("count must be positive, or -1 for every request");
    // The default status depends on the action, which is why the action is parsed first.
    rule.status = static_cast<unsigned>(number_of(object, "status", rule.action == FaultAction::Redirect ? 302 : 500));
    rule.code = static_cast<unsigned>(number_of(object, "code", 0));
    if (object.contains("body")) rule.body = string_member(object, "body");
    // Read after "body", so it wins when both are given.
    if (object.contains("body_base64")) {
        rule.body = base64_decode(string_member(object, "body_base64"));
        if (!rule.body) return std::unexpected("body_base64 is not valid base64");
    }
    rule.content_type = string_member(object, "content_type", "application/json");
    rule.reason = string_member(object, "reason");
    rule.message = string_member(object, "message", "injected fault");
    rule.delay = std::chrono::milliseconds(number_of(object, "delay_ms", 0));
    rule.after_events = static_cast<std::size_t>(number_of(object, "after_events", 0));
    rule.location = string_member(object, "location", "https://127.0.0.1:1/elsewhere");
    if (const json::value* notify = object.if_contains("close_notify"); notify && notify->is_bool())
        rule.close_notify = notify->as_bool();
    if (object.contains("after_bytes")) {
        // The fallback -1 sends a value that is not an integer, null included, into the same
        // refusal as a negative one; leaving the member out is the way to ask for half the answer.
        std::int64_t bytes = number_of(object, "after_bytes", -1);
        if (bytes < 0) return std::unexpected("after_bytes must be a number of bytes");
        rule.after_bytes = static_cast<std::size_t>(bytes);
    }
    if (auto extras = parse_answer_extras(object, rule); !extras) return std::unexpected(extras.error());
    return rule;
}

}  // namespace

// A given body wins even when it is empty. Otherwise code can differ from the HTTP status: status
// 500 with code 410 sends a 500 whose Status says 410.
std::string FaultRule::status_body() const {
    if (body) return *body;
    std::string details =
        retry_after_seconds ? fmt::format(R"({{"retryAfterSeconds":{}}})", *retry_after_seconds) : std::string{};
    return status_json(code ? code : status, reason, message, details);
}

// An empty result tells the server to go on to the API with this rule still pending. A throttle
// passes on only its retry time and headers, so status and body have no effect there.
std::optional<ApiResponse> FaultRule::direct_answer() const {
    std::optional<ApiResponse> answer;
    if (action == FaultAction::Throttle) answer = flow_control_refusal(retry_after_seconds);
    if (action == FaultAction::Respond) {
        answer = ApiResponse{status, content_type, status_body(), {}};
        if (retry_after_seconds) answer->headers.emplace_back("Retry-After", std::to_string(*retry_after_seconds));
    }
    if (action == FaultAction::Redirect) {
        // Without a body a redirect is sent empty, not with a Status object.
        answer = ApiResponse{status, content_type, body.value_or(std::string{}), {}};
        answer->headers.emplace_back("Location", location);
    }
    if (answer) answer->headers.insert(answer->headers.end(), headers.begin(), headers.end());
    return answer;
}

// All or nothing: an error in any element returns before the lock is taken, leaving stored rules
// and the refusal window as they were.
std::expected<void, std::string> FaultRegistry::add(const json::value& document) {
    std::vector<json::object> objects;
    if (document.is_object()) objects.push_back(document.as_object());
    else if (document.is_array())
        for (const auto& element : document.as_array()) {
            if (!element.is_object()) return std::unexpected("each fault must be a JSON object");
            objects.push_back(element.as_object());
        }
    else return std::unexpected("a fault must be a JSON object or an array of them");

    std::vector<FaultRule> parsed;
    std::optional<std::chrono::milliseconds> refuse_for;
    for (const auto& object : objects) {
        // Handled ahead of parse_rule, which would reject this action as unknown. With several
        // such elements the last one counts.
        if (string_member(object, "action") == "refuse") {
            refuse_for = std::chrono::milliseconds(number_of(object, "duration_ms", 1000));
            continue;
        }
        auto rule = parse_rule(object);
        if (!rule) return std::unexpected(rule.error());
        parsed.push_back(std::move(*rule));
    }
    std::lock_guard lock(faults_mutex_);
    for (auto& rule : parsed) rules_.push_back(std::move(rule));
    // Replaces any running window, so a shorter duration can end it sooner.
    if (refuse_for) refuse_until_ = std::chrono::steady_clock::now() + *refuse_for;
    return {};
}

void FaultRegistry::clear() {
    std::lock_guard lock(faults_mutex_);
    rules_.clear();
    refuse_until_ = {};
}

// The first match in insertion order wins: with two matching rules of count 2, requests one and
// two get the first rule, three and four the second.
std::optional<FaultRule> FaultRegistry::take(std::string_view method, std::string_view path, bool watch) {
    std::lock_guard lock(faults_mutex_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (!it->method.empty() && it->method != method) continue;
        if (it->prefix ? !path.starts_with(it->path) : path != it->path) continue;
        if (it->watch && *it->watch != watch) continue;
        // Copied before the countdown, since erasing the rule invalidates the iterator.
        FaultRule taken = *it;
        // A count of 2 drops to 1 and stays, 1 drops to 0 and is erased, and a negative count is
        // never touched.
        if (it->remaining > 0 && --it->remaining == 0) rules_.erase(it);
        return taken;
    }
    return std::nullopt;
}

// Asked once per accepted socket, so connections already open carry on during the window.
bool FaultRegistry::refusing_connections() const {
    std::lock_guard lock(faults_mutex_);
    return std::chrono::steady_clock::now() < refuse_until_;
}

// Shows the uses still left, not the original count; used-up rules are gone and the refusal window
// is not listed.
json::value FaultRegistry::describe() const {
    std::lock_guard lock(faults_mutex_);
    json::array rules;
    for (const auto& rule : rules_)
        rules.push_back(json::object{{"action", action_name(rule.action)},
                                     {"method", rule.method},
                                     {"path", rule.path},
                                     {"match", rule.prefix ? "prefix" : "exact"},
                                     {"remaining", rule.remaining},
                                     {"status", rule.status}});
    return json::object{{"items", rules}};
}

}  // namespace testcluster
