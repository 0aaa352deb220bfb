// `kubectl nodeos sign --key PRIVATE.pem --version V IMAGE`: signs a node image for agents that
// check signatures, entirely on this machine (the cluster is not asked). IMAGE is hashed as it is
// read, the statement {"version": V, "sha256": ...} is signed into a DSSE envelope, and the
// envelope is written as IMAGE.sig (mode 0644, replaced whole), the file an agent fetches beside
// the image.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kubectl_nodeos {

struct SignRequest {
    std::string key_file;
    std::string version;
    std::string image;
    bool help = false;
};

// Reads the arguments after the word "sign"; the message is a usage error.
std::expected<SignRequest, std::string> parse_sign_arguments(std::span<const std::string_view> arguments);

std::string_view sign_usage();

// Prints what it wrote, or one error line; the process's exit status.
int run_sign(const SignRequest& request);

}  // namespace kubectl_nodeos
