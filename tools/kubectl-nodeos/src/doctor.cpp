/*
 * Diagnoses the cluster's custom resources in two stages: a discovery request settles which
 * plurals are served, and objects are listed only once both are. run_doctor gathers what it learns
 * into one DoctorFindings and prints nothing; render_findings later turns that value into text
 * without asking the cluster again. An object that does not read is a finding, while a request
 * that fails ends the run with an error text. The current time comes in with the request, so the
 * ages depend on the caller's clock.
 */
#include "doctor.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "node_facts.hpp"
#include "time_text.hpp"

namespace kubectl_nodeos {
namespace {

// What an unreadable object stops in the operator.
std::string stalls(const UnreadableObject& object) {
    // The kind is tested before the namespace: a NodeOS may carry a namespace too, and would
    // otherwise get the narrower, one-namespace text.
    if (object.kind == crd::NodeOS::identity.kind) {
        return "stalls every namespace: the operator's list of all NodeOS fails, so no NodeOS is run after its "
               "next full list";
    }
    if (object.namespace_name.empty()) return "stalls the namespace it is in: every count there fails";
    return fmt::format("stalls namespace {}: every list of it fails, so every run of a NodeOS there fails "
                       "until this object is mended",
                       object.namespace_name);
}

std::string located(const UnreadableObject& object) {
    // Namespace "a" and name "b" give "a/b"; without a namespace the name stands alone, and with
    // neither the text becomes "(unnamed)".
    const std::string where = object.namespace_name.empty() ? object.name : object.namespace_name + "/" + object.name;
    return fmt::format("{} {}", object.kind, where.empty() ? "(unnamed)" : where);
}

// Reads T in scope, keeps its unreadable objects, and hands the readable ones to `look`; the
// number of objects seen.
template <class T, class Look>
boost::asio::awaitable<std::expected<std::size_t, std::string>> read_into(cluster::ClusterClient client,
                                                                          std::optional<std::string> namespace_name,
                                                                          std::vector<UnreadableObject>& unreadable,
                                                                          Look look) {
    auto collection = co_await read_collection<T>(std::move(client), std::move(namespace_name));
    // A failed request returns before `unreadable` is touched or `look` is called, so the caller's
    // data stays as it was.
    if (!collection) co_return std::unexpected(collection.error().display());
    const std::size_t seen = collection->items.size() + collection->unreadable.size();
    // Appends and never clears, so one vector can collect the faults of several reads in the order
    // they were made.
    for (UnreadableObject& object : collection->unreadable) unreadable.push_back(std::move(object));
    look(collection->items);
    co_return seen;
}

// For reads where just the count and the faults matter.
constexpr auto look_at_nothing = [](const auto&) {};

std::string stuck_text(const StuckNode& node, std::chrono::milliseconds stuck_after) {
    std::string text = fmt::format("WARN  NodeInstance {}/{}: marked \"{}\" for {} (more than {})", node.namespace_name,
                                   node.name, node.state, age_text(node.marked_for), duration_text(stuck_after));
    text += node.phase.empty() ? ", no phase reported" : fmt::format(", phase \"{}\"", node.phase);
    return text;
}

}  // namespace

// Text that does not parse, or has no "resources" array, yields an empty list and no error;
// run_doctor then reports both plurals as missing.
std::vector<std::string> served_plurals(std::string_view discovery_answer) {
    std::vector<std::string> plurals;
    // Passing an error code makes the parser report malformed text through it instead of throwing.
    boost::system::error_code failure;
    const boost::json::value parsed = boost::json::parse(discovery_answer, failure);
    if (failure || !parsed.is_object()) return plurals;
    const auto* resources = parsed.get_object().if_contains("resources");
    if (!resources || !resources->is_array()) return plurals;
    for (const boost::json::value& resource : resources->get_array()) {
        const auto* name = resource.is_object() ? resource.get_object().if_contains("name") : nullptr;
        if (name && name->is_string()) plurals.emplace_back(name->get_string());
    }
    return plurals;
}

std::vector<StuckNode> stuck_nodes(const std::vector<crd::NodeInstance>& nodes, std::chrono::milliseconds stuck_after,
                                   std::chrono::sys_seconds now) {
    std::vector<StuckNode> stuck;
    for (const crd::NodeInstance& node : nodes) {
        // An idle node may rest in its state for any length of time, so age counts only for marked
        // ones.
        if (!is_marked(node)) continue;
        const auto changed = last_state_change(node.metadata);
        // The limit itself is still in time: with 600000 ms, a node marked 600 s ago is left out
        // and one marked 601 s ago is kept. A node whose last change cannot be told is left out as
        // well, since it has no age to compare.
        if (!changed || now - *changed <= stuck_after) continue;
        stuck.push_back(StuckNode{node.metadata.namespace_name.value_or(""), crd::object_name(node.metadata),
                                  node.spec.status, now - *changed, std::string(phase_of(node))});
    }
    return stuck;
}

boost::asio::awaitable<std::expected<DoctorFindings, std::string>> run_doctor(cluster::ClusterClient client,
                                                                            DoctorRequest request) {
    // The reference stays valid across every co_await because `request` is taken by value and
    // lives in the coroutine's frame.
    const std::optional<std::string>& namespace_name = request.namespace_name;
    DoctorFindings findings;
    findings.stuck_after = request.stuck_after;
    // The client is passed on without a move, here and below, because later reads still need it.
    auto discovery = co_await get_text(client, fmt::format("/apis/{}", crd::api_version));
    std::vector<std::string> plurals;
    if (discovery) {
        // A 404 means that the API group version is not served, which is a finding: `plurals`
        // stays empty and both names count as missing. Any other status, or a failure without one,
        // says nothing about the resources and ends the run.
        plurals = served_plurals(*discovery);
    } else if (!discovery.error().status() || discovery.error().status()->code != 404) {
        co_return std::unexpected(discovery.error().display());
    }
    for (const std::string_view plural : {crd::NodeOS::identity.plural, crd::NodeInstance::identity.plural}) {
        // Names are compared whole, so a subresource entry such as "nodeoss/status" does not pass
        // for the plural itself.
        if (std::find(plurals.begin(), plurals.end(), plural) == plurals.end()) {
            findings.missing_plurals.emplace_back(plural);
        }
    }
    // Listing a resource that is not served would fail and hide this finding behind a request
    // error, so the run ends here with its counts still zero.
    if (!findings.missing_plurals.empty()) co_return findings;

    auto nodeoss = co_await read_into<crd::NodeOS>(client, namespace_name, findings.unreadable, look_at_nothing);
    if (!nodeoss) co_return std::unexpected(nodeoss.error());
    findings.nodeos_read = *nodeoss;
    // Kept apart from findings.unreadable because these faults may be replaced below by those of
    // the reads per namespace.
    std::vector<UnreadableObject> unreadable_nodes;
    // Only this first read looks for stuck nodes. The reads per namespace below pass
    // look_at_nothing, as this assignment would otherwise replace the full list with that of one
    // namespace.
    auto find_stuck = [&](const std::vector<crd::NodeInstance>& items) {
        findings.stuck = stuck_nodes(items, request.stuck_after, request.now);
    };
    auto nodes = co_await read_into<crd::NodeInstance>(client, namespace_name, unreadable_nodes, find_stuck);
    if (!nodes) co_return std::unexpected(nodes.error());
    findings.nodeinstances_read = *nodes;
    // A read of one namespace already has the operator's positions, and without faults there is
    // nothing to place, so a second read is needed in neither case.
    if (namespace_name || unreadable_nodes.empty()) {
        std::move(unreadable_nodes.begin(), unreadable_nodes.end(), std::back_inserter(findings.unreadable));
        co_return findings;
    }
    // The operator lists one namespace at a time: read each affected namespace on its own, so
    // that the positions are those of the operator's messages, not of the all-namespace list.
    std::set<std::string> affected;
    // The set reads a namespace once however many faults it has, and in name order: faults in "b",
    // "a" and "b" lead to two reads, "a" and then "b".
    for (const UnreadableObject& object : unreadable_nodes) affected.insert(object.namespace_name);
    // The counts and stuck nodes stay those of the first read. Faults are taken from the new reads
    // alone, so an object mended in between is no longer named.
    for (const std::string& name : affected) {
        std::optional<std::string> one;
        if (!name.empty()) one = name;
        std::vector<UnreadableObject> found;
        auto read = co_await read_into<crd::NodeInstance>(client, one, found, look_at_nothing);
        // One failed read gives up the whole result, so a partial list of faults is never shown as
        // a complete one.
        if (!read) co_return std::unexpected(read.error());
        std::move(found.begin(), found.end(), std::back_inserter(findings.unreadable));
    }
    co_return findings;
}

std::string render_findings(const DoctorFindings& findings, const Style& style) {
    std::string text;
    for (const std::string_view plural : {crd::NodeOS::identity.plural, crd::NodeInstance::identity.plural}) {
        const bool missing = std::find(findings.missing_plurals.begin(), findings.missing_plurals.end(), plural) !=
                             findings.missing_plurals.end();
        text += missing ? style.bad(fmt::format("FAIL  {}.{} is not served by the cluster (is its "
                                                "CustomResourceDefinition applied?)", plural, crd::api_group))
                        : style.good(fmt::format("ok    {}.{} is served", plural, crd::api_group));
        text += "\n";
    }
    // Nothing was listed in this case, and printing the zero counts would look like a cluster
    // without objects.
    if (!findings.missing_plurals.empty()) return text;
    text += fmt::format("read  {} NodeOS and {} NodeInstance object(s); {} cannot be read by the operator\n",
                        findings.nodeos_read, findings.nodeinstances_read, findings.unreadable.size());
    for (const UnreadableObject& object : findings.unreadable) {
        // The newline is added after styling, here and in the other lines, so that the style wraps
        // the text of the line alone.
        text += style.bad("FAIL  " + located(object) + ": " + object.fault.display()) + "\n";
        text += "      " + stalls(object) + "\n";
    }
    if (findings.stuck.empty()) {
        text += style.good(fmt::format("ok    no node marked for more than {}", duration_text(findings.stuck_after))) +
                "\n";
    }
    for (const StuckNode& node : findings.stuck) text += style.warning(stuck_text(node, findings.stuck_after)) + "\n";
    // The advice is the same for every stuck node, so it is printed once after the last of them.
    if (!findings.stuck.empty()) {
        text += "      an agent may be stuck or gone: 'kubectl nodeos nodes NAME -n NAMESPACE' shows each node's phase "
                "and when its state last changed\n";
    }
    return text;
}

}  // namespace kubectl_nodeos
