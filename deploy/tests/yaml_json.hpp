// Reading the deployment manifests in tests: YAML files (one or several documents) and their
// conversion to the JSON the API server and the operator's reader take.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <yaml-cpp/yaml.h>

namespace ship_test {

// Every document of a YAML file or text; empty documents are left out.
std::vector<YAML::Node> load_documents_file(const std::string& path);
std::vector<YAML::Node> load_documents_text(const std::string& text);

// The JSON value of a YAML node. Quoted scalars stay strings; a plain scalar becomes an integer,
// a boolean or null when it reads as one (YAML 1.2 core schema), else a string.
boost::json::value to_json(const YAML::Node& node);

// The document of the given kind and name among `documents`; throws when there is none.
YAML::Node find_object(const std::vector<YAML::Node>& documents, const std::string& kind, const std::string& name);

}  // namespace ship_test
