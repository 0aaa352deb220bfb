// The resource API of the test server: routes requests on the collection and object paths of the
// resources it serves (nodeoss and nodeinstances of upgrade.nodeos.dev/v1; core v1 nodes and pods,
// policy/v1 poddisruptionbudgets, apps/v1 daemonsets) to the object store (get, list with paging
// and selectors, create, update, merge, strategic-merge (built-in kinds) and JSON patch, delete,
// delete of a collection, and get, update and patch of the status subresource), deletes pods as
// the pod registry does (pod_deletion.hpp), answers pods/eviction (eviction.hpp), keeps the
// budgets' status as the disruption controller would (disruption_controller.hpp), and turns a
// watch request into a `WatchPlan` that the HTTPS layer streams.
#pragma once

#include "api_types.hpp"
#include "disruption_controller.hpp"
#include "object_store.hpp"
#include "pod_deletion.hpp"
#include "schema_rules.hpp"
#include "selection.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace testcluster {

struct WatchPlan {
    Resource resource = Resource::NodeOS;
    std::optional<std::string> namespace_name;
    Selection selection;
    std::optional<std::uint64_t> from;  // nullopt: start with the current objects
    bool bookmarks = false;
    bool initial_events_end = false;  // sendInitialEvents: a bookmark marks the end of the replay
    std::chrono::seconds timeout{1800};

    // Whether an object belongs to this watch's namespace and selectors.
    bool selects(const StoredObject& object) const;
};

using HandlerResult = std::variant<ApiResponse, WatchPlan>;

class ApiHandler {
public:
    // Takes over pods left Terminating in the store and lets the disruption controller look at
    // the budgets it holds (a state folder's).
    ApiHandler(ObjectStore& store, const ObjectRules& rules);

    // Whether the path belongs to the custom resources' API (as opposed to discovery or admin
    // paths); the other resource paths reach `handle` after the discovery documents.
    static bool is_resource_path(std::string_view path);
    static bool is_watch(const ApiRequest& request);

    HandlerResult handle(const ApiRequest& request);

    // The work of the stand-ins for the kubelet and the controllers: removes pods whose
    // Terminating time is up and runs the budget syncs that are due. Called a few times a second.
    void housekeeping(std::chrono::steady_clock::time_point now);

private:
    enum class Subresource { None, Status, Eviction };
    struct Route {
        Resource resource;
        std::optional<std::string> namespace_name;
        std::optional<std::string> name;
        Subresource subresource = Subresource::None;

        std::string ns() const { return namespace_name.value_or(""); }
    };
    static std::optional<Route> route(std::string_view path);
    bool has_status_subresource(Resource resource) const;

    ApiResponse get(const Route& route);
    ApiResponse list(const Route& route, const ApiRequest& request);
    HandlerResult watch(const Route& route, const ApiRequest& request);
    ApiResponse create(const Route& route, const ApiRequest& request);
    ApiResponse replace(const Route& route, const ApiRequest& request);
    ApiResponse patch(const Route& route, const ApiRequest& request);
    ApiResponse remove(const Route& route, const ApiRequest& request);
    ApiResponse remove_collection(const Route& route, const ApiRequest& request);
    std::expected<WriteRequest, ApiResponse> write_request(const Route& route, const ApiRequest& request) const;
    // Stores what `mutation` makes of the current object; a dry run only computes it and answers
    // with the object as it would be stored (a create's without a resourceVersion).
    std::expected<ObjectPtr, ApiResponse> store_write(const Route& route, const std::string& name, bool dry_run,
                                                      const ObjectStore::Mutation& mutation);
    // After a change of pods or budgets: the disruption controller looks at the namespace.
    void changed(Resource resource, const std::string& ns);

    ObjectStore& store_;
    const ObjectRules& rules_;
    PodDeletion deletion_;
    DisruptionController controller_;
};

}  // namespace testcluster
