// Loading the store from, and saving it to, a folder of JSON files (--state DIR): at start every
// *.json file is read (one object, or a list with `items`) and its objects are stored by their
// kind; at exit the store is written back as one file per resource (nodeoss.json,
// nodeinstances.json, nodes.json, pods.json, poddisruptionbudgets.json, daemonsets.json), and the store's
// resourceVersion and change history go to server/store.json and server/history.json. When those
// two are there at start (the folder was saved by a server, not written by hand), the server
// restarts where the saved one stopped: objects keep their resourceVersions and the history goes
// on, so clients and the history endpoint see one server across the restart.
#pragma once

#include "object_store.hpp"

#include <expected>
#include <string>

namespace testcluster {

std::expected<std::size_t, std::string> load_state(const std::string& folder, ObjectStore& store);
std::expected<void, std::string> save_state(const std::string& folder, const ObjectStore& store);

}  // namespace testcluster
