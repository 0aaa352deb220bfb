// The few raw API requests the demo program makes beyond the typed handles: creating objects of
// any kind, patching a status, reading a list. Each answers the body, or one line that says which
// request failed and what the server said, ready to show to a person.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cluster/client.hpp"

namespace demo {

// POST of `body` to the collection at `path`; the created object's JSON.
boost::asio::awaitable<std::expected<std::string, std::string>> create_object(const cluster::ClusterClient& client,
                                                                              std::string path, std::string body);

// A JSON merge patch to `path` (an object or its status subresource); the object's JSON after it.
boost::asio::awaitable<std::expected<std::string, std::string>> merge_patch(const cluster::ClusterClient& client,
                                                                            std::string path, std::string body);

// GET of `path`; the answer's JSON.
boost::asio::awaitable<std::expected<std::string, std::string>> read_path(const cluster::ClusterClient& client,
                                                                          std::string path);

}  // namespace demo
