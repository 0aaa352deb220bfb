// The texts the agent writes into status.phase, one function per form of the node agent contract,
// so that every step says the same thing in the same words. V is the target version. Each form
// starts with its prefix from crd/node_contract.hpp, by which the plugin, the demo and the chaos
// judge read it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crd/node_contract.hpp"

namespace agent::phase {

std::string idle(std::string_view version);
std::string waiting_for_window(std::string_view window, std::string_view opens_utc);
std::string waiting_for_no_nodeos(std::string_view opstype, std::string_view version);
std::string waiting_for_many_nodeos(std::size_t count, std::string_view opstype, std::string_view version,
                                    const std::vector<std::string>& names);
// "Downloading V: 45%", or without a percentage when the size is not known.
std::string downloading(std::string_view version, std::optional<int> percent);
std::string verifying(std::string_view version);
std::string cordoned();
std::string draining();
std::string installing(std::string_view version);
std::string rebooting(std::string_view version);
std::string checking(std::string_view version);
std::string retrying(int attempt, int max_attempts, std::string_view reason);
std::string failed(std::string_view reason);
std::string released(std::string_view reason);

inline constexpr std::string_view failed_prefix = crd::phase::failed_prefix;

}  // namespace agent::phase
