// The three counts share one procedure; only the state word and the failure line's prefix differ.
#include "controller/count_nodes.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "cluster/options.hpp"
#include "controller/log_target.hpp"
#include "controller/run_decision.hpp"
#include "logging/logger.hpp"

namespace controller {
namespace {

// The count of one list answer, or its failure logged with the prefix.
CountResult count_or_fail(std::expected<crd::NodeInstanceList, cluster::ClusterError> listed,
                          std::string_view state_word, std::string_view failure_prefix) {
    if (!listed) {
        std::string text = listed.error().display();
        logging::error(log_target, "{}{}", failure_prefix, text);
        return std::unexpected(Error{CountNodesError{std::move(text)}});
    }
    return count_in_state(listed->items(), state_word);
}

// Both views refer to constants with static storage, so they stay valid across suspensions. The
// list is handled outside the coroutine, so a run waiting for it holds only the list's frame.
boost::asio::awaitable<CountResult> count_nodes_in_state(const NodeInstanceApi& nodeinstance_api,
                                                         std::string_view state_word,
                                                         std::string_view failure_prefix) {
    co_return count_or_fail(co_await nodeinstance_api.list(cluster::ListOptions{}), state_word, failure_prefix);
}

}  // namespace

// Plain functions handing over the one counting coroutine: a run waiting for its list then holds
// no frame of these.
boost::asio::awaitable<CountResult> count_idle_node(const NodeInstanceApi& nodeinstance_api) {
    return count_nodes_in_state(nodeinstance_api, crd::state_idle, "Failed to count idle nodes: ");
}

boost::asio::awaitable<CountResult> count_updating_node(const NodeInstanceApi& nodeinstance_api) {
    return count_nodes_in_state(nodeinstance_api, crd::state_updating, "Failed to count updating nodes: ");
}

boost::asio::awaitable<CountResult> count_rollback_node(const NodeInstanceApi& nodeinstance_api) {
    return count_nodes_in_state(nodeinstance_api, crd::state_rollback, "Failed to count rollback nodes: ");
}

}  // namespace controller
