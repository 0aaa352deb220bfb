// reconcile: one run for one NodeOS. It counts the namespace's nodes by state, checks the mix of
// states and the `concurrent` limit, and dispatches upgrades or rollbacks as `opstype` asks.
// Every success asks to run again after 3 seconds, so a NodeOS is polled for as long as it
// exists; NodeInstance changes are seen only through these runs.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include "controller/contract.hpp"
#include "controller/count_nodes.hpp"
#include "controller/dispatch.hpp"
#include "controller/log_target.hpp"
#include "controller/run_decision.hpp"
#include "crd/object_meta.hpp"
#include "logging/logger.hpp"

namespace controller {
namespace {

using ReconcileResult = std::expected<ReconcileAction, Error>;

ReconcileAction requeue_after_success() { return ReconcileAction::requeue(std::chrono::seconds(3)); }

using CountFunction = boost::asio::awaitable<CountResult> (*)(const NodeInstanceApi&);

// The three counts in the order they are made, and where each goes.
constexpr std::pair<CountFunction, std::int32_t NodeCounts::*> counts_in_order[] = {
    {&count_idle_node, &NodeCounts::idle},
    {&count_updating_node, &NodeCounts::updating},
    {&count_rollback_node, &NodeCounts::rollback},
};

// A namespace with nodes in both operations at once cannot be steered safely: stop the whole
// process. Other threads may still be inside reconciles or the client, so exit at once instead
// of returning through destructors; the line is already out, since the log sink writes each
// line unbuffered before returning.
[[noreturn]] void end_process_on_mixed_states() {
    logging::error(log_target, "Both updating and rollback nodes present. Exiting...");
    std::_Exit(1);
}

boost::asio::awaitable<ReconcileResult> mark_idle_nodes(const Dispatch& marking, const crd::NodeOSSpec& spec,
                                                        const NodeInstanceApi& nodeinstance_api) {
    DispatchResult done;
    if (marking.state_word == crd::state_updating) {
        done = co_await update_node_instance(nodeinstance_api, spec.osversion, marking.max_handle_num);
    } else {
        done = co_await rollback_node_instance(nodeinstance_api, spec.osversion, marking.max_handle_num);
    }
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return requeue_after_success();
}

// Carries out what the counts decided; the decision itself is shared with the plan preview.
boost::asio::awaitable<ReconcileResult> act_on_decision(const RunDecision& decision, const crd::NodeOSSpec& spec,
                                                         const NodeInstanceApi& nodeinstance_api) {
    if (std::holds_alternative<NoIdleNodes>(decision)) {
        logging::info(log_target, "No idle nodes available. Requeuing...");
        co_return requeue_after_success();
    }
    if (std::holds_alternative<MixedStates>(decision)) end_process_on_mixed_states();
    if (std::holds_alternative<ConcurrentTooLow>(decision)) {
        logging::warn(log_target, "Maximum number of parallel processing is:{}, please check!", spec.concurrent);
        co_return std::unexpected(Error{NodeValueError{"concurrent of NodeOS"}});
    }
    logging::debug(log_target, "my nodeos:{}, concurrent:{}!", spec.opstype, spec.concurrent);
    if (const auto* marking = std::get_if<Dispatch>(&decision)) {
        co_return co_await mark_idle_nodes(*marking, spec, nodeinstance_api);
    }
    if (std::holds_alternative<CheckOnly>(decision)) {
        logging::info(log_target, "TODO: check!");
    } else {
        logging::info(log_target, "No operation needed");
    }
    co_return requeue_after_success();
}

void log_start(const crd::NodeOS& object) {
    logging::debug(log_target, "start reconcile");
    logging::debug(log_target, "Reconciling NodeOS: {}", logging::lazy([&] { return crd::debug_text(object); }));
}

ReconcileResult namespace_not_found(const crd::NodeOS& object) {
    std::string name = crd::object_name(object.metadata);
    logging::error(log_target, "Namespace not found for NodeOS {}", name);
    return std::unexpected(Error{NamespaceNotFound{std::move(name)}});
}

void log_api(const NodeInstanceApi& nodeinstance_api) {
    logging::debug(log_target, "my nodeinstance_api:{}!", logging::lazy([&] { return nodeinstance_api.debug_text(); }));
}

}  // namespace

// Thousands of runs may wait on the API server at once, each holding this frame the whole time,
// and the compiler keeps every local of a coroutine in its frame: what needs no suspension is
// done in plain functions, and the three counts share one result.
boost::asio::awaitable<ReconcileResult> reconcile(SharedNodeOS object, SharedData context) {
    log_start(*object);
    if (!object->metadata.namespace_name) co_return namespace_not_found(*object);
    const NodeInstanceApi nodeinstance_api =
        NodeInstanceApi::namespaced(context->client, *object->metadata.namespace_name);
    log_api(nodeinstance_api);

    // Three separate lists, each made only after the one before succeeded; the first failure ends
    // the run (the count has logged it already).
    NodeCounts counts;
    for (const auto& [count, into] : counts_in_order) {
        CountResult counted = co_await count(nodeinstance_api);
        if (!counted) co_return std::unexpected(std::move(counted.error()));
        counts.*into = *counted;
    }
    logging::debug(log_target, "Print sum_idle_node:{}, sum_updating_node:{}, sum_rollback_node:{}", counts.idle,
                   counts.updating, counts.rollback);

    co_return co_await act_on_decision(decide_run(object->spec, counts), object->spec, nodeinstance_api);
}

}  // namespace controller
