// What a client of the test server has to trust and present: the TLS material (CA, server and
// client certificates) and the admin bearer token. Without a state folder it is made fresh at
// every start; with one it is kept in server/identity.json there, written at start, so that a
// restarted server is the same server to clients that loaded its kubeconfig before the restart.
#pragma once

#include "certificates.hpp"

#include <expected>
#include <optional>
#include <string>

namespace testcluster {

struct ServerIdentity {
    TlsMaterial tls;
    std::string token;
};

// `token`: the --token option; it replaces a kept token. `state_folder`: the --state option.
std::expected<ServerIdentity, std::string> load_or_make_identity(const std::optional<std::string>& state_folder,
                                                                 const std::optional<std::string>& token);

}  // namespace testcluster
