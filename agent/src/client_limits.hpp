// The bounds of the agent's cluster client on what it holds of an answer. The agent's pod has a
// memory limit of 64 MiB (deploy/agent/daemonset.yaml); one answer, or one watch event, of a
// hostile or broken server may take a quarter of it, not more. An answer past the bound fails its
// request; a watch event past it ends the watch, and the agent lists again.
#pragma once

#include <cstddef>

#include "cluster/options.hpp"

namespace agent {

inline constexpr std::size_t largest_answer_bytes = std::size_t{16} << 20;

inline constexpr cluster::ClientLimits client_limits{.body_bytes = largest_answer_bytes,
                                                     .watch_line_bytes = largest_answer_bytes};

}  // namespace agent
