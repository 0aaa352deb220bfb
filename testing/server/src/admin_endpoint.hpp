// The test server's own control paths under /testcluster/: fault rules, the request log, the
// history of stored changes, compaction of the watch window, closing all open watches, the
// current resourceVersion, and the counts of connections and requests. They take the same credentials as the API and are never faulted.
#pragma once

#include "api_types.hpp"
#include "connection_stats.hpp"
#include "faults.hpp"
#include "object_store.hpp"
#include "request_log.hpp"

#include <functional>
#include <optional>

namespace testcluster {

struct AdminTargets {
    ObjectStore& store;
    FaultRegistry& faults;
    RequestLog& requests;
    const ConnectionStats& connections;
    std::function<void()> close_watches;
};

inline bool is_admin_path(std::string_view path) { return path.starts_with("/testcluster/"); }

ApiResponse admin_answer(const ApiRequest& request, AdminTargets& targets);

}  // namespace testcluster
