// The keys whose signatures this node's images need, loaded once at start from the files named
// by --image-key (below --host-root when one is given). A file that cannot be read or holds no
// accepted key stops the agent: a node told to check signatures never runs without the check.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "signature/trusted_key.hpp"

namespace agent {

// Logs each key's id, or once that images are not signature-checked when none is given.
std::expected<std::vector<signature::TrustedKey>, std::string> load_image_keys(const AgentConfig& config);

}  // namespace agent
