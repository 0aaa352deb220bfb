// The project's version and the platform it was built for, as every program shows them: in
// `--version` and `version` outputs and in the User-Agent of its requests. The version comes from
// the file VERSION and git at build time (scripts/version.sh), so all programs of one build agree.
#pragma once

#include <string>
#include <string_view>

namespace nodeos {

// "X.Y.Z" for a release, "X.Y.Z-dev+gHASH" between releases.
std::string_view version();

// The platform in the form Kubernetes clients name it, e.g. "linux/amd64" or "linux/arm64".
std::string_view platform();

// "PROGRAM/VERSION (PLATFORM)", the User-Agent form of Kubernetes clients.
std::string user_agent(std::string_view program);

}  // namespace nodeos
