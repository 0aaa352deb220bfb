// `kubectl nodeos status -w`: the figures kept current from watches of the NodeOS and
// NodeInstance objects in scope (object_watch). Like `kubectl get -w`, the header and every row
// are printed once, then each row again whenever its figures change.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "cluster/client.hpp"
#include "snapshot.hpp"
#include "status_view.hpp"
#include "style.hpp"

namespace kubectl_nodeos {

using Printer = std::function<void(const std::string&)>;

// Starts the watches on `executor` (one thread). They run until the process is interrupted; the
// first error stops them through `on_error`.
void start_status_watch(boost::asio::any_io_executor executor, cluster::ClusterClient client, Scope scope,
                        TableLayout layout, Style style, Printer print, std::function<void(std::string)> on_error);

}  // namespace kubectl_nodeos
