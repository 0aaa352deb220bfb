/*
 * Reads the options of a delete into one DeleteOptions, whether they come as JSON or as query
 * parameters, and compares their preconditions with a stored object. A request with a body is
 * decoded only from the body; the query counts only when the body is empty. Malformed input
 * becomes a 400 answer, and a precondition that does not hold becomes a 409, so callers can return
 * the error as it is.
 */
#include "delete_options.hpp"

#include "api_status.hpp"
#include "json_member.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <charconv>

namespace testcluster {

namespace json = boost::json;

// Strict about gracePeriodSeconds but lenient elsewhere: preconditions, dryRun and the ignore flag
// are passed over when they have another type. JSON null gives the defaults, as if no options had
// been sent.
std::expected<DeleteOptions, std::string> delete_options_from_json(const json::value& value) {
    DeleteOptions options;
    if (value.is_null()) return options;
    const json::object* object = value.if_object();
    if (!object) return std::unexpected("the DeleteOptions are not an object");
    if (const json::value* grace = object->if_contains("gracePeriodSeconds"); grace && !grace->is_null()) {
        // Only integers that fit a signed 64-bit value pass: 30 is accepted, while 30.0, "30" and
        // 9223372036854775808 are refused because the parser stores them as other types.
        if (!grace->is_int64()) return std::unexpected("gracePeriodSeconds is not an integer");
        options.grace_period_seconds = grace->as_int64();
    }
    if (const json::value* preconditions = object->if_contains("preconditions"); preconditions && preconditions->is_object()) {
        const json::object& wanted = preconditions->as_object();
        if (const json::value* uid = wanted.if_contains("uid"); uid && uid->is_string()) options.uid = std::string(uid->as_string());
        if (const json::value* version = wanted.if_contains("resourceVersion"); version && version->is_string())
            options.resource_version = std::string(version->as_string());
    }
    // The entries are kept as sent and not compared with known values; dry() asks only whether
    // there are any.
    if (const json::value* dry_run = object->if_contains("dryRun"); dry_run && dry_run->is_array())
        for (const json::value& item : dry_run->as_array())
            if (item.is_string()) options.dry_run.emplace_back(item.as_string());
    if (const json::value* ignore = object->if_contains("ignoreStoreReadErrorWithClusterBreakingPotential");
        ignore && ignore->is_bool())
        options.ignore_store_read_error = ignore->as_bool();
    return options;
}

std::expected<DeleteOptions, ApiResponse> delete_options_of(const ApiRequest& request) {
    // Returning from this branch is what keeps query parameters from mixing with a body, even when
    // the body leaves gracePeriodSeconds out.
    if (!request.body.empty()) {
        boost::system::error_code error;
        json::value body = json::parse(request.body, error);
        if (error) return std::unexpected(bad_request(fmt::format("error decoding DeleteOptions: {}", error.message())));
        auto options = delete_options_from_json(body);
        if (!options) return std::unexpected(bad_request(options.error()));
        return *options;
    }
    DeleteOptions options;
    if (auto grace = request.query_value("gracePeriodSeconds"); grace && !grace->empty()) {
        std::int64_t seconds = 0;
        auto [end, failure] = std::from_chars(grace->data(), grace->data() + grace->size(), seconds);
        // Both tests are needed: from_chars reports "abc" and overflow through the error code, but
        // reads "30s" as 30 and merely stops at the "s".
        if (failure != std::errc{} || end != grace->data() + grace->size())
            return std::unexpected(bad_request(fmt::format("gracePeriodSeconds: Invalid value: \"{}\"", *grace)));
        options.grace_period_seconds = seconds;
    }
    // The loop walks the whole query because dryRun may be repeated, and each occurrence adds an
    // entry.
    for (const auto& [key, value] : request.query)
        if (key == "dryRun") options.dry_run.push_back(value);
    return options;
}

// Expects the stored value to be an object with a metadata object; at() and as_object() throw
// otherwise.
std::optional<ApiResponse> precondition_failure(const DeleteOptions& options, const StoredObject& current) {
    const json::object& meta = current.value.as_object().at("metadata").as_object();
    auto check = [&](const std::optional<std::string>& wanted, std::string_view key,
                     std::string_view label) -> std::optional<ApiResponse> {
        // A precondition that was not given always holds, whatever the object carries.
        if (!wanted) return std::nullopt;
        std::string have = string_member(meta, key);
        if (have == *wanted) return std::nullopt;
        return status_answer(409, "Conflict",
                             fmt::format("Precondition failed: {} in precondition: {}, {} in object meta: {}", label,
                                         *wanted, label, have));
    };
    // The UID is checked first, so when both differ the answer names the UID. Versions are
    // compared as text for equality, never by order.
    if (auto failure = check(options.uid, "uid", "UID")) return failure;
    return check(options.resource_version, "resourceVersion", "ResourceVersion");
}

}  // namespace testcluster
