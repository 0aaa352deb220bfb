// The CustomResourceDefinitions the project deploys (deploy/crds/*.yaml), compiled into the
// server at build time: its default schemas are the shipped ones, with no copy kept by hand and
// no repository needed at run time.
#pragma once

#include <span>
#include <string_view>

namespace testcluster {

struct EmbeddedCrd {
    std::string_view file_name;
    std::string_view text;
};

std::span<const EmbeddedCrd> embedded_crds();

}  // namespace testcluster
