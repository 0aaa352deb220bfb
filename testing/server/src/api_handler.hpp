// The resource API of the test server: routes requests on the collection and object paths of
// nodeoss and nodeinstances to the object store (get, list with paging and selectors, create,
// update, merge and JSON patch, delete, delete of a collection, and get, update and patch of the
// status subresource) and turns a watch request into a `WatchPlan` that the HTTPS layer streams.
#pragma once

#include "api_types.hpp"
#include "object_store.hpp"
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
    ApiHandler(ObjectStore& store, const ObjectRules& rules) : store_(store), rules_(rules) {}

    // Whether the path belongs to the resource API (as opposed to discovery or admin paths).
    static bool is_resource_path(std::string_view path);
    static bool is_watch(const ApiRequest& request);

    HandlerResult handle(const ApiRequest& request);

private:
    struct Route {
        Resource resource;
        std::optional<std::string> namespace_name;
        std::optional<std::string> name;
        bool status = false;  // .../NAME/status
    };
    static std::optional<Route> route(std::string_view path);

    ApiResponse get(const Route& route);
    ApiResponse list(const Route& route, const ApiRequest& request);
    HandlerResult watch(const Route& route, const ApiRequest& request);
    ApiResponse create(const Route& route, const ApiRequest& request);
    ApiResponse replace(const Route& route, const ApiRequest& request);
    ApiResponse patch(const Route& route, const ApiRequest& request);
    ApiResponse remove(const Route& route, const ApiRequest& request);
    ApiResponse remove_collection(const Route& route, const ApiRequest& request);
    std::expected<WriteRequest, ApiResponse> write_request(const Route& route, const ApiRequest& request) const;

    ObjectStore& store_;
    const ObjectRules& rules_;
};

}  // namespace testcluster
