// Node counting: how many NodeInstance objects of a namespace are in one state. Each call lists
// the whole namespace with one request of its own (no selector, no paging) and compares the state
// word byte for byte, so "Idle" or "idle " count in none of the states. A failed list is logged
// here, with the state named, and comes back as CountNodesError carrying the request error's
// display text.
#pragma once

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "controller/error.hpp"
#include "controller/node_api.hpp"

namespace controller {

using CountResult = std::expected<std::int32_t, Error>;

// The handle is borrowed, not copied, since every run counts three times and thousands of runs
// may wait at once: await the count in the full expression that makes it, or keep the handle
// alive until it is done.
boost::asio::awaitable<CountResult> count_idle_node(const NodeInstanceApi& nodeinstance_api);
boost::asio::awaitable<CountResult> count_updating_node(const NodeInstanceApi& nodeinstance_api);
boost::asio::awaitable<CountResult> count_rollback_node(const NodeInstanceApi& nodeinstance_api);

}  // namespace controller
