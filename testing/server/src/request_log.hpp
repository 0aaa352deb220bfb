// The log of requests the test server received (method, target, headers without credentials,
// body), read and cleared through the admin endpoint so tests can assert on what a client sent.
#pragma once

#include "api_types.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace testcluster {

class RequestLog {
public:
    void record(const ApiRequest& request);
    void clear();
    std::string to_json() const;

private:
    struct Entry {
        std::string method;
        std::string target;
        HeaderPairs headers;
        std::string body;
    };
    mutable std::mutex log_mutex_;
    std::vector<Entry> entries_;
};

// Whether a header carries credentials and must not be kept.
bool is_credential_header(std::string_view name);

}  // namespace testcluster
