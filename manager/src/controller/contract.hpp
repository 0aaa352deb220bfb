// The contract between the controller loop and the controller module: what a run receives
// (the shared NodeOS and Data) and what it gives back (a ReconcileAction or an Error).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cluster/client.hpp"
#include "controller/error.hpp"
#include "crd/nodeos.hpp"

namespace controller {

// The reconcile context: one per process, shared read-only.
struct Data {
    cluster::ClusterClient client;
};

struct ReconcileAction {
    // Run again this long after the run ended; none: wait for the next change of the object.
    std::optional<std::chrono::nanoseconds> requeue_after;

    static ReconcileAction requeue(std::chrono::nanoseconds delay) { return {delay}; }
    static ReconcileAction await_change() { return {std::nullopt}; }

    // "ReconcileAction { requeue_after: Some(3s) }" / "ReconcileAction { requeue_after: None }"
    std::string debug() const;
};

using SharedNodeOS = std::shared_ptr<const crd::NodeOS>;
using SharedData = std::shared_ptr<const Data>;

boost::asio::awaitable<std::expected<ReconcileAction, Error>> reconcile(SharedNodeOS object, SharedData context);

ReconcileAction error_policy(SharedNodeOS object, const Error& error, SharedData context);

}  // namespace controller
