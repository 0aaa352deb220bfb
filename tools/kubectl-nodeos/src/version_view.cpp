/*
 * Builds the version report and prints it as text or as one JSON object. run_version fills in the
 * plugin's part first, so that part can still be printed when the question to the cluster fails.
 */
#include "version_view.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "commands.hpp"
#include "nodeos/version.hpp"
#include "operator_version.hpp"

namespace kubectl_nodeos {

VersionReport plugin_version_report() {
    return VersionReport{std::string(nodeos::version()), std::string(nodeos::platform()), std::nullopt};
}

std::string render_version(const VersionReport& report, OutputFormat output) {
    if (output == OutputFormat::Json) {
        boost::json::object object{{"pluginVersion", report.plugin}, {"platform", report.platform}};
        // Without an operator version the key is left out, not written as null.
        if (report.operator_version) object["operatorVersion"] = *report.operator_version;
        return boost::json::serialize(object) + "\n";
    }
    std::string text = "Plugin Version: " + report.plugin + "\n";
    if (report.operator_version) text += "Operator Version: " + *report.operator_version + "\n";
    return text;
}

boost::asio::awaitable<int> run_version(cluster::ClusterClient client, std::string namespace_name,
                                        OutputFormat output) {
    VersionReport report = plugin_version_report();
    auto found = co_await read_operator_version(std::move(client), std::move(namespace_name));
    // operator_version is still empty here, so the printed report has no operator entry.
    if (!found) {
        print(render_version(report, output));
        print_error(found.error().display());
        co_return exit_error;
    }
    // A successful answer may hold no version; that prints as "unknown" and still ends with
    // exit_ok.
    report.operator_version = found->value_or(std::string(unknown_version));
    print(render_version(report, output));
    co_return exit_ok;
}

}  // namespace kubectl_nodeos
