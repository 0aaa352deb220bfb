/*
 * Keeps received requests in memory and renders them as JSON on demand. One mutex guards both the
 * entries and the running total, so threads may record, read and clear at the same time.
 * Credential headers are left out before an entry is stored, so to_json needs no filter of its
 * own.
 */
#include "request_log.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cctype>

namespace testcluster {

namespace json = boost::json;

// Header names are case-insensitive, hence the lowering. The substring tests also catch names such
// as X-Auth-Token.
bool is_credential_header(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
           lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos;
}

void RequestLog::record(const ApiRequest& request) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    Entry entry{request.method, request.target, {}, request.body,
                std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count()};
    for (const auto& header : request.headers)
        if (!is_credential_header(header.first)) entry.headers.push_back(header);
    // The entry is complete before the lock is taken, so other threads wait only for the append.
    std::lock_guard lock(log_mutex_);
    entries_.push_back(std::move(entry));
    ++recorded_total_;
}

std::uint64_t RequestLog::recorded_total() const {
    std::lock_guard lock(log_mutex_);
    return recorded_total_;
}

void RequestLog::clear() {
    std::lock_guard lock(log_mutex_);
    entries_.clear();
}

std::string RequestLog::to_json() const {
    json::array items;
    std::lock_guard lock(log_mutex_);
    for (const auto& entry : entries_) {
        json::array headers;
        // Pairs in an array, unlike keys of an object, keep repeated header names.
        for (const auto& [name, value] : entry.headers) headers.push_back(json::array{name, value});
        items.push_back(json::object{
            {"method", entry.method}, {"target", entry.target}, {"headers", headers}, {"body", entry.body}, {"time_us", entry.time_us}});
    }
    return json::serialize(json::object{{"items", items}});
}

}  // namespace testcluster
