// Loading the store from, and saving it to, a folder of JSON files (--state DIR): at start every
// *.json file is read (one object, or a list with `items`) and its objects are stored by their
// kind; at exit the store is written back as nodeoss.json and nodeinstances.json.
#pragma once

#include "object_store.hpp"

#include <expected>
#include <string>

namespace testcluster {

std::expected<std::size_t, std::string> load_state(const std::string& folder, ObjectStore& store);
std::expected<void, std::string> save_state(const std::string& folder, const ObjectStore& store);

}  // namespace testcluster
