// `kubectl nodeos version`: the plugin's own version and the operator's as found in the cluster,
// in the form of kubectl's own `version` output ("Client Version: ...") or as JSON for scripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cluster/client.hpp"
#include "command_line.hpp"

namespace kubectl_nodeos {

inline constexpr std::string_view unknown_version = "unknown";

struct VersionReport {
    std::string plugin;                           // this program's version
    std::string platform;                         // this program's platform, e.g. "linux/amd64"
    std::optional<std::string> operator_version;  // none: the cluster was not asked (--client)
};

// The plugin's part, as this build names it.
VersionReport plugin_version_report();

// "Plugin Version: X\nOperator Version: Y\n" (the second line only when the cluster was asked),
// or one JSON object with "pluginVersion", "platform" and "operatorVersion".
std::string render_version(const VersionReport& report, OutputFormat output);

// Asks the cluster for the operator's version in `namespace_name` and prints the report; an
// error that is not "unknown" prints the plugin's part, then the error, and gives exit status 1.
boost::asio::awaitable<int> run_version(cluster::ClusterClient client, std::string namespace_name,
                                        OutputFormat output);

}  // namespace kubectl_nodeos
