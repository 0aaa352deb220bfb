/*
 * Picks the platform name at compile time from the target architecture and joins it with the
 * version into a user agent; other architectures stop the build.
 */
#include "nodeos/version.hpp"

#include <string>

namespace nodeos {

std::string_view platform() {
#if defined(__x86_64__)
    return "linux/amd64";
#elif defined(__aarch64__)
    return "linux/arm64";
#else
#error "a platform name for this architecture is missing"
#endif
}

std::string user_agent(std::string_view program) {
    std::string agent{program};
    agent += '/';
    agent += version();
    agent += " (";
    agent += platform();
    agent += ')';
    return agent;
}

}  // namespace nodeos
