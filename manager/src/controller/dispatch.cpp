// update_node_instance and rollback_node_instance are one walk; a Twin holds the few texts in
// which they differ (the state word, the blank in the "before handling" line, the failure line).
#include "controller/dispatch.hpp"

#include <utility>

#include "cluster/options.hpp"
#include "controller/dispatch_walk.hpp"
#include "controller/log_target.hpp"
#include "crd/nodeinstance.hpp"
#include "logging/logger.hpp"

namespace controller {
namespace {

struct Twin {
    std::string_view state_word;
    std::string_view before_count_text;
    std::string_view failure_text;
};

// Static, so a coroutine may keep a reference to them across suspensions.
constexpr Twin update_twin{crd::state_updating, ", before handling its count is:", "Failed to update NodeInstance "};
constexpr Twin rollback_twin{crd::state_rollback, ",before handling its count is:", "Failed to rollback NodeInstance "};

// Sends the mark for one node; logs and returns the request error when it fails.
boost::asio::awaitable<DispatchResult> mark_node(const NodeInstanceApi& nodeinstance_api, const Twin& twin,
                                                 std::string name, const std::string& osversion) {
    // osversion is borrowed from dispatch's frame, which stays alive while it awaits this call;
    // name is held in this coroutine's own frame.
    auto patched = co_await nodeinstance_api.patch(name, cluster::PatchOptions{}, cluster::PatchKind::Merge,
                                                   mark_document(twin.state_word, osversion));
    if (!patched) {
        logging::error(log_target, "{}{}: {}", twin.failure_text, name, patched.error().debug());
        // Comes after the log line, since the move hands the error's contents to the result.
        co_return std::unexpected(Error{std::move(patched.error())});
    }
    co_return DispatchResult{};
}

// The API handle and the version are taken by value, so this coroutine's frame owns them while
// requests are pending; twin can stay a reference because both twins are static. Each patch is
// awaited before the walk moves on, so handled_count is up to date at the next node.
boost::asio::awaitable<DispatchResult> dispatch(NodeInstanceApi nodeinstance_api, std::string osversion,
                                                std::int32_t max_handle_num, const Twin& twin) {
    auto listed = co_await nodeinstance_api.list(cluster::ListOptions{});
    // A failed list returns before any node is marked; unlike a failed patch, it is not logged
    // here.
    if (!listed) co_return std::unexpected(Error{std::move(listed.error())});

    std::int32_t handled_count = 0;
    for (const crd::ListedNodeInstance& node : listed->items()) {
        // With a limit of 2 and idle nodes A (already at the target), B, C and D, A is passed
        // over, B and C are marked and bring the count to 2, and D ends the walk without a patch.
        const WalkStep step = walk_step(node.spec.status, node.spec.upversion, osversion, handled_count, max_handle_num);
        if (step == WalkStep::NotIdle) continue;
        if (step == WalkStep::LimitReached) break;

        std::string name(crd::object_name(node.metadata));
        logging::debug(log_target, "update node name:{}, current version:{}, next version:{}!", name,
                       node.spec.upversion, osversion);
        logging::debug(log_target, "update node max handle num:{}{}{}!", max_handle_num, twin.before_count_text,
                       handled_count);
        // Tested after the two debug calls, so a node at the target passes through them but gets
        // no patch and leaves the count alone.
        if (step == WalkStep::AtTarget) continue;

        auto marked = co_await mark_node(nodeinstance_api, twin, name, osversion);
        if (!marked) co_return marked;
        // Raised after the patch succeeded, so the count is the number of nodes marked so far, and
        // the last line below shows it with this node included.
        ++handled_count;
        logging::info(log_target, "update node name:{} to version:{} successfully!", name, osversion);
        logging::info(log_target, "update node max handle num:{}, after handling its count is:{}!", max_handle_num,
                      handled_count);
    }
    co_return DispatchResult{};
}

}  // namespace

boost::json::object mark_document(std::string_view state_word, std::string_view osversion) {
    boost::json::object spec;
    spec["status"] = state_word;
    // Sent with every mark, so a node marked again starts from 0 whatever count it had stored.
    spec["upcount"] = 0;
    spec["upversion"] = osversion;
    boost::json::object document;
    document["spec"] = std::move(spec);
    return document;
}

boost::asio::awaitable<DispatchResult> update_node_instance(NodeInstanceApi nodeinstance_api, std::string osversion,
                                                            std::int32_t max_handle_num) {
    co_return co_await dispatch(std::move(nodeinstance_api), std::move(osversion), max_handle_num, update_twin);
}

boost::asio::awaitable<DispatchResult> rollback_node_instance(NodeInstanceApi nodeinstance_api, std::string osversion,
                                                              std::int32_t max_handle_num) {
    co_return co_await dispatch(std::move(nodeinstance_api), std::move(osversion), max_handle_num, rollback_twin);
}

}  // namespace controller
