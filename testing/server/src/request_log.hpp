// The log of requests the test server received (method, target, headers without credentials,
// body, time of arrival), read and cleared through the admin endpoint so tests can assert on what a client sent.
#pragma once

#include "api_types.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace testcluster {

class RequestLog {
public:
    void record(const ApiRequest& request);
    void clear();
    std::string to_json() const;
    // Requests recorded since the start, cleared ones included.
    std::uint64_t recorded_total() const;

private:
    struct Entry {
        std::string method;
        std::string target;
        HeaderPairs headers;
        std::string body;
        std::int64_t time_us;  // arrival, microseconds since the Unix epoch
    };
    mutable std::mutex log_mutex_;
    std::vector<Entry> entries_;
    std::uint64_t recorded_total_ = 0;
};

// Whether a header carries credentials and must not be kept.
bool is_credential_header(std::string_view name);

}  // namespace testcluster
