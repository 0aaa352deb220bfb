/*
 * Serves the Kubernetes-style resource API of the test server. A request's path is resolved to a
 * route, and handle() picks the operation from the route's shape and the method; the answer is
 * either a finished response or a plan for a watch that the caller carries out. Writes share one
 * path: decode the body, read the write options, then let a mutation compute the new object from
 * the current one, stored or only simulated for a dry run. After a real change to pods or budgets
 * the controller is told, and housekeeping() must be called repeatedly to finish deletions and
 * controller work that have come due.
 */
#include "api_handler.hpp"

#include "api_status.hpp"
#include "delete_options.hpp"
#include "eviction.hpp"
#include "json_member.hpp"
#include "json_patch.hpp"
#include "list_answer.hpp"
#include "managed_fields.hpp"
#include "object_rules.hpp"
#include "strategic_merge_patch.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

namespace testcluster {

namespace json = boost::json;

namespace {

constexpr std::string_view group_prefix = "/apis/upgrade.nodeos.dev/v1/";
constexpr std::string_view body_types = "application/json, application/yaml, application/vnd.kubernetes.protobuf";
constexpr std::string_view patch_types =
    "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml";
constexpr std::string_view builtin_patch_types =
    "application/json-patch+json, application/merge-patch+json, application/strategic-merge-patch+json, "
    "application/apply-patch+yaml";

// The roots under which resources are served, with the group version of their paths.
struct ApiRoot {
    std::string_view prefix;
    std::string_view group_version;
};
// No prefix here is the beginning of another, so at most one root matches a path and the order
// does not matter. Each prefix ends in a slash, which route() relies on when it cuts the prefix
// off.
constexpr ApiRoot api_roots[] = {{group_prefix, api_version},
                                 {"/api/v1/", "v1"},
                                 {"/apis/policy/v1/", "policy/v1"},
                                 {"/apis/apps/v1/", "apps/v1"}};

// Drops parameters, so "application/json; charset=utf-8" compares equal to "application/json".
// Without a semicolon end is npos and substr keeps the whole text.
std::string media_type(std::string_view content_type) {
    auto end = content_type.find(';');
    std::string_view type = content_type.substr(0, end);
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    return std::string(type);
}

// An empty segment in the middle is kept, but one trailing slash adds nothing: "pods/" gives one
// part, while "namespaces//pods" gives three with an empty second. The parts are views into the
// path and must not outlive it.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

std::optional<std::uint64_t> parse_version(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be digits that fit 64 bits: from_chars stops quietly at the first
    // other character, so "12a" is caught only by comparing the end. Empty text, a sign and
    // overflow are refused too.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Sends the object's stored JSON text without serializing it again, so the text has to agree with
// the object's value. Each warning becomes its own Warning header with code 299, the form
// Kubernetes clients expect.
ApiResponse object_answer(unsigned status, const ObjectPtr& object, const std::vector<std::string>& warnings = {}) {
    ApiResponse answer{status, "application/json", object->json, {}};
    for (const std::string& warning : warnings)
        answer.headers.emplace_back("Warning", fmt::format("299 - {}", json_quote(warning)));
    return answer;
}

std::string header_value(const ApiRequest& request, std::string_view name) {
    // Header names are compared without regard to case. The sizes are compared first because
    // std::equal is given no end for the second range, and the casts are needed because tolower is
    // undefined for negative char values. A missing header gives an empty string.
    for (const auto& [key, value] : request.headers)
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                       }))
            return value;
    return {};
}

}  // namespace

bool WatchPlan::selects(const StoredObject& object) const {
    // A plan without a namespace watches across namespaces, so only the selectors decide then.
    if (namespace_name && object.namespace_name != *namespace_name) return false;
    return selection.matches(object);
}

ApiHandler::ApiHandler(ObjectStore& store, const ObjectRules& rules)
    : store_(store), rules_(rules), deletion_(store, rules), controller_(store, rules) {
    // The store may already hold objects when the handler is created. Pods whose deletion had
    // begun are taken over first, then the controller is told of each namespace that has a budget,
    // once each thanks to the set.
    deletion_.adopt_terminating();
    std::set<std::string> namespaces;
    for (const ObjectPtr& budget : store_.list(Resource::PodDisruptionBudget, std::nullopt).objects)
        namespaces.insert(budget->namespace_name);
    for (const std::string& ns : namespaces) controller_.changed(ns);
}

// True only for the custom group. route() also serves the built-in roots, so a false answer here
// does not mean that the path is unknown.
bool ApiHandler::is_resource_path(std::string_view path) { return path.starts_with(group_prefix); }

bool ApiHandler::is_watch(const ApiRequest& request) { return request.method == "GET" && request.query_flag("watch"); }

// Turns a path into resource, namespace, name and subresource, or nothing if it names no served
// resource. For example /api/v1/namespaces/apps/pods/web-1/eviction splits into five parts; taking
// off the namespace leaves pods, web-1 and eviction, and taking off the subresource leaves the
// resource and its name.
std::optional<ApiHandler::Route> ApiHandler::route(std::string_view path) {
    const ApiRoot* root = nullptr;
    for (const ApiRoot& candidate : api_roots)
        if (path.starts_with(candidate.prefix)) root = &candidate;
    if (!root) return std::nullopt;
    auto parts = split_path(path.substr(root->prefix.size()));
    Route result{};
    // At least three parts are required so that /api/v1/namespaces/apps is read as a resource and
    // a name, not as a namespace with nothing behind it.
    if (parts.size() >= 3 && parts[0] == "namespaces" && !parts[1].empty()) {
        result.namespace_name = std::string(parts[1]);
        parts.erase(parts.begin(), parts.begin() + 2);
    }
    // With the namespace gone, a third part can only be a subresource. Any word other than the two
    // known ones makes the path unknown.
    if (parts.size() == 3) {
        if (parts[2] == "status")
            result.subresource = Subresource::Status;
        else if (parts[2] == "eviction")
            result.subresource = Subresource::Eviction;
        else
            return std::nullopt;
        parts.pop_back();
    }
    if (parts.empty() || parts.size() > 2) return std::nullopt;
    auto resource = resource_from_plural(root->group_version, parts[0]);
    if (!resource) return std::nullopt;
    result.resource = *resource;
    const ResourceInfo& info = resource_info(*resource);
    // A cluster-scoped kind under a namespace is not a valid path. The opposite case, a namespaced
    // object named without its namespace, is refused below, while listing such a kind across
    // namespaces is allowed.
    if (result.namespace_name && !info.namespaced) return std::nullopt;
    if (result.subresource != Subresource::None && parts.size() != 2) return std::nullopt;
    if (result.subresource == Subresource::Eviction && *resource != Resource::Pod) return std::nullopt;
    if (parts.size() == 2) {
        if (parts[1].empty() || (info.namespaced && !result.namespace_name)) return std::nullopt;
        result.name = std::string(parts[1]);
    }
    return result;
}

// Built-in kinds have the status subresource without further condition; a custom kind has it only
// if its definition turns it on. Without it, handle() answers 404 for the status path.
bool ApiHandler::has_status_subresource(Resource resource) const {
    return !resource_info(resource).custom || rules_.crds.of(resource).status_subresource;
}

HandlerResult ApiHandler::handle(const ApiRequest& request) {
    auto target = route(request.path);
    if (!target) return path_not_found(request.path);
    const std::string& method = request.method;
    // Subresources are dealt with before the plain object, because their routes carry a name too
    // and would otherwise be taken for requests on the object itself.
    if (target->subresource == Subresource::Eviction) {
        if (method != "POST") return method_not_allowed();
        return evict(EvictionParts{store_, rules_, deletion_, controller_}, target->ns(), *target->name, request);
    }
    if (target->subresource == Subresource::Status) {
        if (!has_status_subresource(target->resource)) return path_not_found(request.path);
        // The route's subresource is not looked at by get(), so reading the status path returns
        // the whole object. For writes, write_request() passes the difference on.
        if (method == "GET") return get(*target);
        if (method == "PUT") return replace(*target, request);
        if (method == "PATCH") return patch(*target, request);
        return method_not_allowed();
    }
    if (target->name) {
        if (method == "GET") return get(*target);
        if (method == "PUT") return replace(*target, request);
        if (method == "PATCH") return patch(*target, request);
        if (method == "DELETE") return remove(*target, request);
        return method_not_allowed();
    }
    // A namespaced kind is written through its namespace's path; the path across namespaces only lists.
    bool writable = target->namespace_name || !resource_info(target->resource).namespaced;
    // The watch flag counts only here, on collections; a GET with a name returns the object even
    // if the flag is set. The explicit HandlerResult gives both branches of the conditional one
    // type.
    if (method == "GET") return is_watch(request) ? watch(*target, request) : HandlerResult(list(*target, request));
    if (method == "POST" && writable) return create(*target, request);
    if (method == "DELETE" && writable) return remove_collection(*target, request);
    return method_not_allowed();
}

void ApiHandler::housekeeping(std::chrono::steady_clock::time_point now) {
    // Deletions that are due finish first and their namespaces are reported, so that the
    // controller knows of the pods that are gone before its own due work runs.
    for (const std::string& ns : deletion_.finish_due(now)) controller_.changed(ns);
    controller_.run_due(now);
}

void ApiHandler::changed(Resource resource, const std::string& ns) {
    // Only pods and budgets concern the controller, so callers can report any kind. They do so
    // after the write has succeeded and not for a dry run, which stored nothing.
    if (resource == Resource::Pod || resource == Resource::PodDisruptionBudget) controller_.changed(ns);
}

ApiResponse ApiHandler::get(const Route& route) {
    auto object = store_.get(route.resource, route.ns(), *route.name);
    if (!object) return not_found(route.resource, *route.name);
    return object_answer(200, object);
}

ApiResponse ApiHandler::list(const Route& route, const ApiRequest& request) {
    return list_answer(store_, route.resource, route.namespace_name, request);
}

// Only checks the query and fills in the plan; no event is read or sent here. Errors therefore
// reach the client as ordinary responses before a stream begins.
HandlerResult ApiHandler::watch(const Route& route, const ApiRequest& request) {
    WatchPlan plan;
    plan.resource = route.resource;
    plan.namespace_name = route.namespace_name;
    auto selection = Selection::from_query(request, route.resource);
    if (!selection) return selection.error();
    plan.selection = std::move(*selection);
    // An empty resourceVersion counts as absent and leaves plan.from unset; any other text that is
    // not a plain number is a 400.
    if (auto version = request.query_value("resourceVersion"); version && !version->empty()) {
        auto parsed = parse_version(*version);
        if (!parsed) return bad_request(fmt::format("resourceVersion: Invalid value: \"{}\": must be an integer", *version));
        plan.from = *parsed;
    }
    plan.bookmarks = request.query_flag("allowWatchBookmarks");
    if (request.query_flag("sendInitialEvents")) {
        // The end of the initial events is announced by a bookmark, so a client that asks for them
        // without allowing bookmarks is refused with 422.
        if (!plan.bookmarks)
            return status_answer(422, "Invalid", "sendInitialEvents: Forbidden: sendInitialEvents requires setting "
                                                 "allowWatchBookmarks to true");
        plan.initial_events_end = true;
        // The initial events are the current state, so a starting version has no use. It was still
        // parsed above, which means that a malformed one is refused here too.
        plan.from = std::nullopt;
    }
    if (auto timeout = request.query_value("timeoutSeconds"); timeout && !timeout->empty()) {
        auto seconds = parse_version(*timeout);
        if (!seconds) return bad_request(fmt::format("timeoutSeconds: Invalid value: \"{}\"", *timeout));
        plan.timeout = std::chrono::seconds(*seconds);
    }
    return plan;
}

// The checks run in a fixed order, and the first that fails gives the answer: content type, body,
// write options, namespace, then the object's own rules. Nothing has been stored until
// store_write().
ApiResponse ApiHandler::create(const Route& route, const ApiRequest& request) {
    if (media_type(request.content_type) != "application/json")
        return unsupported_media_type(request.content_type, body_types);
    auto body = parse_object_body(request.body);
    if (!body) return body.error();
    auto write = write_request(route, request);
    if (!write) return write.error();
    // Checked on admission, after decoding and before the schema, as the real server's
    // namespace lifecycle check runs.
    if (route.namespace_name && rules_.namespaces && !rules_.namespaces->contains(*route.namespace_name))
        return namespace_not_found(*route.namespace_name);
    auto prepared = prepare_create(rules_, route.resource, route.ns(), std::move(*body), *write);
    if (!prepared) return prepared.error();
    // The path of a create has no name, so it is taken from the object as prepare_create() left
    // it, not from the body as sent.
    std::string name = body_name(prepared->object);
    auto stored = store_write(route, name, write->dry_run,
                              [&](const ObjectPtr& current) -> std::expected<json::value, ApiResponse> {
                                  // Whether the name is taken is decided on the object the store
                                  // hands to the mutation, not by a separate lookup beforehand.
                                  if (current) return std::unexpected(already_exists(route.resource, name));
                                  return prepared->object;
                              });
    if (!stored) return stored.error();
    if (!write->dry_run) changed(route.resource, route.ns());
    return object_answer(201, *stored, prepared->warnings);
}

ApiResponse ApiHandler::replace(const Route& route, const ApiRequest& request) {
    if (media_type(request.content_type) != "application/json")
        return unsupported_media_type(request.content_type, body_types);
    auto body = parse_object_body(request.body);
    if (!body) return body.error();
    auto write = write_request(route, request);
    if (!write) return write.error();
    std::vector<std::string> warnings;
    // The built-in kinds' strategies allow an unconditional update (no resourceVersion); a
    // custom resource's does not.
    VersionCheck check = resource_info(route.resource).custom ? VersionCheck::Required : VersionCheck::IfPresent;
    auto stored = store_write(route, *route.name, write->dry_run,
                              [&](const ObjectPtr& current) -> std::expected<json::value, ApiResponse> {
                                  if (!current) return std::unexpected(not_found(route.resource, *route.name));
                                  // Preparation runs inside the mutation because it needs the
                                  // current object, both for the version check and to work out
                                  // what the update may change.
                                  auto prepared = prepare_update(rules_, route.resource, route.ns(), *route.name,
                                                                 *current, *body, check, *write);
                                  if (!prepared) return std::unexpected(std::move(prepared.error()));
                                  // The mutation can only return the object, so warnings leave it
                                  // through this captured variable. They are used only after
                                  // store_write() has succeeded.
                                  warnings = std::move(prepared->warnings);
                                  return std::move(prepared->object);
                              });
    if (!stored) return stored.error();
    if (!write->dry_run) changed(route.resource, route.ns());
    return object_answer(200, *stored, warnings);
}

// Three patch formats share one path: each turns the current object and the patch document into a
// full patched object, which is then checked like an update. The document is parsed once, before
// the store is touched.
ApiResponse ApiHandler::patch(const Route& route, const ApiRequest& request) {
    std::string type = media_type(request.content_type);
    bool builtin = !resource_info(route.resource).custom;
    bool merge = type == "application/merge-patch+json";
    // Custom resources take no strategic merge patch (415), the built-in kinds do.
    bool strategic = builtin && type == "application/strategic-merge-patch+json";
    if (!merge && !strategic && type != "application/json-patch+json")
        return unsupported_media_type(request.content_type, builtin ? builtin_patch_types : patch_types);
    boost::system::error_code error;
    json::value document = json::parse(request.body, error);
    if (error) return bad_request(fmt::format("error decoding patch: {}", error.message()));
    auto write = write_request(route, request);
    if (!write) return write.error();
    // write_request() leaves this flag false because it cannot tell a patch from a replace; the
    // checks in prepare_update() receive it through the write options.
    write->patch = true;
    std::vector<std::string> warnings;
    auto stored = store_write(
        route, *route.name, write->dry_run,
        [&](const ObjectPtr& current) -> std::expected<json::value, ApiResponse> {
            if (!current) return std::unexpected(not_found(route.resource, *route.name));
            json::value patched;
            if (merge) {
                patched = merge_patch(current->value, document);
            } else if (strategic) {
                auto applied = strategic_merge_patch(current->value, document);
                if (!applied) return std::unexpected(bad_request(applied.error()));
                patched = std::move(*applied);
            } else {
                // A JSON patch can fail in two ways: a malformed patch is a 400, while a
                // well-formed one that cannot be applied to this object is a 422.
                auto applied = json_patch(current->value, document);
                if (!applied)
                    return std::unexpected(applied.error().malformed ? bad_request(applied.error().message)
                                                                     : status_answer(422, "Invalid", applied.error().message));
                patched = std::move(*applied);
            }
            // A merge patch that is not an object replaces its whole target, so a patch of 5 would
            // leave the number 5. The check stops such a result before it is treated as an object.
            if (!patched.is_object()) return std::unexpected(bad_request("the patched object is not a JSON object"));
            // A patch starts from the current object, so a resourceVersion is not demanded even of
            // a custom resource, unlike in replace().
            auto prepared = prepare_update(rules_, route.resource, route.ns(), *route.name, *current,
                                           std::move(patched), VersionCheck::IfPresent, *write);
            if (!prepared) return std::unexpected(std::move(prepared.error()));
            warnings = std::move(prepared->warnings);
            return std::move(prepared->object);
        });
    if (!stored) return stored.error();
    if (!write->dry_run) changed(route.resource, route.ns());
    return object_answer(200, *stored, warnings);
}

ApiResponse ApiHandler::remove(const Route& route, const ApiRequest& request) {
    auto options = delete_options_of(request);
    if (!options) return std::move(options.error());
    if (route.resource == Resource::Pod) {
        // Pods are deleted gracefully and answered with the pod itself (ReturnDeletedObject).
        auto answered = deletion_.remove(route.ns(), *route.name, *options);
        if (!answered) return std::move(answered.error());
        if (!options->dry()) changed(route.resource, route.ns());
        return object_answer(200, *answered);
    }
    // The store's remove would really delete, so a dry run repeats its steps by hand: look the
    // object up, test the preconditions, and answer as if it were gone.
    if (options->dry()) {
        ObjectPtr current = store_.get(route.resource, route.ns(), *route.name);
        if (!current) return not_found(route.resource, *route.name);
        if (auto failure = precondition_failure(*options, *current)) return std::move(*failure);
        const json::object& metadata = current->value.as_object().at("metadata").as_object();
        return deleted(route.resource, *route.name, string_member(metadata, "uid"));
    }
    // The preconditions are tested by a callback on the object about to be removed. A response
    // returned from it refuses the deletion; an empty optional lets it go ahead.
    auto removed = store_.remove(route.resource, route.ns(), *route.name,
                                 [&](const ObjectPtr& current) { return precondition_failure(*options, *current); });
    if (!removed) return removed.error();
    changed(route.resource, route.ns());
    // The uid comes from the object the store returned, since it can no longer be looked up. at()
    // throws if metadata is missing, so stored objects must have it.
    const json::object& metadata = (*removed)->value.as_object().at("metadata").as_object();
    return deleted(route.resource, *route.name, string_member(metadata, "uid"));
}

std::expected<WriteRequest, ApiResponse> ApiHandler::write_request(const Route& route, const ApiRequest& request) const {
    auto validation = field_validation_of(request);
    if (!validation) return std::unexpected(std::move(validation.error()));
    auto dry_run = request.query_value("dryRun");
    // The values are positional and must follow the order of WriteRequest's members. A given
    // fieldManager is passed along with the User-Agent header, from which a manager can be
    // derived. Any non-empty dryRun value counts: "dryRun=All" is a dry run, "dryRun=" is not.
    return WriteRequest{*validation, manager_of(request.query_value("fieldManager").value_or(""), header_value(request, "user-agent")),
                        route.subresource == Subresource::Status, false, dry_run && !dry_run->empty()};
}

// Runs a mutation against the store, or for a dry run against a lookup only. Both ways call the
// same mutation, so a dry run meets the same refusals as the real write. The mutation is handed a
// null pointer if the object does not exist.
std::expected<ObjectPtr, ApiResponse> ApiHandler::store_write(const Route& route, const std::string& name, bool dry_run,
                                                        const ObjectStore::Mutation& mutation) {
    if (!dry_run) return store_.put(route.resource, route.ns(), name, mutation);
    ObjectPtr current = store_.get(route.resource, route.ns(), name);
    auto next = mutation(current);
    if (!next) return std::unexpected(std::move(next.error()));
    // An update that changes nothing returns the current object itself, with its version as it
    // was.
    if (current && *next == current->value) return current;
    // Nothing is stored, so no new version is used up: an update keeps the current one. A create
    // passes 0 as a placeholder, which is taken out again below.
    auto made = StoredObject::make(route.resource, std::move(*next), current ? current->resource_version : 0);
    if (current) return made;
    // A create not stored has no resourceVersion yet.
    auto unstored = std::make_shared<StoredObject>(*made);
    unstored->value.as_object()["metadata"].as_object().erase("resourceVersion");
    unstored->json = json::serialize(unstored->value);
    return unstored;
}

ApiResponse ApiHandler::remove_collection(const Route& route, const ApiRequest& request) {
    auto selection = Selection::from_query(request, route.resource);
    if (!selection) return selection.error();
    auto options = delete_options_of(request);
    if (!options) return std::move(options.error());
    std::string items;
    // Works through the list as it was when the request came in. The selectors choose among its
    // objects, and the answer contains only those whose removal succeeded.
    for (const auto& object : store_.list(route.resource, route.namespace_name).objects) {
        if (!selection->matches(*object)) continue;
        // Both branches must yield the same type so that the rest of the loop can ignore the
        // difference: pods go through graceful deletion, other kinds leave the store at once.
        std::expected<ObjectPtr, ApiResponse> removed =
            route.resource == Resource::Pod
                ? deletion_.remove(object->namespace_name, object->name, *options)
                : store_.remove(route.resource, object->namespace_name, object->name,
                                [](const ObjectPtr&) { return std::optional<ApiResponse>{}; });
        if (!removed) continue;  // deleted meanwhile by someone else
        if (!items.empty()) items += ',';
        items += (*removed)->list_item();
    }
    // The controller is told once for the whole collection rather than for each object. Only a
    // writable route gets here, so a namespaced kind always has its namespace.
    changed(route.resource, route.ns());
    const ResourceInfo& info = resource_info(route.resource);
    return ApiResponse{200, "application/json",
                       fmt::format(R"({{"apiVersion":"{}","items":[{}],"kind":"{}","metadata":{{"resourceVersion":"{}"}}}})",
                                   info.group_version, items, info.list_kind, store_.current_resource_version()),
                       {}};
}

}  // namespace testcluster
