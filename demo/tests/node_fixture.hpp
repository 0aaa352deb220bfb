// Builds NodeInstance values for the demo's tests.
#pragma once

#include <string>

#include "crd/nodeinstance.hpp"

namespace demo::testing {

inline crd::NodeInstance node(std::string name, std::string state, std::string version, std::string upversion) {
    crd::NodeInstance instance;
    instance.metadata.name = std::move(name);
    instance.spec = crd::NodeInstanceSpec{"host", std::move(state), std::move(upversion), std::move(version), 0};
    return instance;
}

}  // namespace demo::testing
