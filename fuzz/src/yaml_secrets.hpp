// Finding the secret values of a kubeconfig file: tokens, passwords, client key data and the
// passwords in server and proxy URLs, written as plain or quoted scalars in block or flow style.
#pragma once

#include <string_view>
#include <vector>

#include "properties.hpp"

namespace fuzz {

std::vector<SecretSpan> kubeconfig_secrets(std::string_view text);

}  // namespace fuzz
