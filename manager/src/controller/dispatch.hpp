// Dispatch: start upgrades or rollbacks on idle nodes. A call lists the namespace once, walks the
// idle nodes in the server's order and marks up to `max_handle_num` of them, one merge patch per
// node, sent one after the other. Idle nodes that already carry the target version are passed
// over without using up the limit. The first failed patch ends the walk; nodes marked before it
// stay marked, since the next reconcile counts them as in work anyway.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "controller/error.hpp"
#include "controller/node_api.hpp"

namespace controller {

using DispatchResult = std::expected<void, Error>;

// Marks idle nodes "updating" with `osversion` as their upversion.
boost::asio::awaitable<DispatchResult> update_node_instance(NodeInstanceApi nodeinstance_api, std::string osversion,
                                                            std::int32_t max_handle_num);

// Marks idle nodes "rollback" with `osversion` as their upversion.
boost::asio::awaitable<DispatchResult> rollback_node_instance(NodeInstanceApi nodeinstance_api, std::string osversion,
                                                              std::int32_t max_handle_num);

// The merge patch that marks one node: {"spec":{"status":<state>,"upcount":0,"upversion":<v>}},
// keys in this order. It names only these three keys, so hostname and version stay as stored.
boost::json::object mark_document(std::string_view state_word, std::string_view osversion);

}  // namespace controller
