#include "commands.hpp"

#include <algorithm>

#include <unistd.h>

#include <fmt/format.h>

#include "doctor.hpp"
#include "logging/logger.hpp"
#include "plan_report.hpp"
#include "status_view.hpp"
#include "status_watch.hpp"

namespace kubectl_nodeos {
namespace {

std::string scope_text(const Scope& scope) {
    return scope.namespace_name ? fmt::format("in namespace {}", *scope.namespace_name) : "in any namespace";
}

TableLayout layout_for(const Scope& scope, OutputFormat output) {
    return TableLayout{!scope.namespace_name, output == OutputFormat::Wide};
}

}  // namespace

void report_unreadable(const Snapshot& snapshot) {
    auto note = [](const UnreadableObject& object) {
        logging::write_all(STDERR_FILENO, fmt::format("warning: {} {}/{} cannot be read by the operator: {} "
                                                      "(see 'kubectl nodeos doctor')\n",
                                                      object.kind, object.namespace_name, object.name,
                                                      object.fault.display()));
    };
    std::for_each(snapshot.nodeoss.unreadable.begin(), snapshot.nodeoss.unreadable.end(), note);
    for (const auto& [namespace_name, nodes] : snapshot.namespaces) {
        std::for_each(nodes.unreadable.begin(), nodes.unreadable.end(), note);
    }
}

void print(const std::string& text) { logging::write_all(STDOUT_FILENO, text); }

void print_error(const std::string& text) {
    std::string line = "error: " + text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    logging::write_all(STDERR_FILENO, line + "\n");
}

void print_usage_error(const std::string& usage) { logging::write_all(STDERR_FILENO, "\n" + usage); }

boost::asio::awaitable<int> run_status(cluster::ClusterClient client, Scope scope, OutputFormat output, Style style) {
    auto snapshot = co_await take_snapshot(std::move(client), scope);
    if (!snapshot) {
        print_error(snapshot.error());
        co_return exit_error;
    }
    const std::vector<StatusRow> rows = status_rows(*snapshot);
    if (output == OutputFormat::Json) {
        print(render_json(rows));
    } else {
        print(render_table(rows, layout_for(scope, output), style, scope_text(scope)));
    }
    report_unreadable(*snapshot);
    co_return exit_ok;
}

boost::asio::awaitable<int> run_plan(cluster::ClusterClient client, Scope scope, Style style) {
    auto snapshot = co_await take_snapshot(std::move(client), scope);
    if (!snapshot) {
        print_error(snapshot.error());
        co_return exit_error;
    }
    const PlanReport report = make_plan_report(*snapshot);
    if (report.plans.empty() && report.general_warnings.empty()) {
        print(fmt::format("No NodeOS found {}.\n", scope_text(scope)));
        co_return exit_ok;
    }
    print(render_plan_report(report, style));
    co_return report.any_warning() ? exit_findings : exit_ok;
}

boost::asio::awaitable<int> run_doctor_command(cluster::ClusterClient client, Scope scope,
                                               std::chrono::milliseconds stuck_after, Style style) {
    // A named request: GCC 12 destroys a braced temporary inside a co_await expression twice.
    DoctorRequest request{scope.namespace_name, stuck_after,
                          std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
    auto findings = co_await run_doctor(std::move(client), std::move(request));
    if (!findings) {
        print_error(findings.error());
        co_return exit_error;
    }
    print(render_findings(*findings, style));
    if (!findings->missing_plurals.empty()) {
        print_error("the cluster does not serve the operator's resources");
        co_return exit_error;
    }
    co_return findings->unreadable.empty() && findings->stuck.empty() ? exit_ok : exit_findings;
}

int run_status_watch(boost::asio::io_context& io, cluster::ClusterClient client, Scope scope, OutputFormat output,
                     Style style) {
    int status = exit_ok;
    start_status_watch(io.get_executor(), std::move(client), scope, layout_for(scope, output), style, print,
                       [&](std::string failure) {
                           print_error(failure);
                           status = exit_error;
                           io.stop();
                       });
    io.run();
    return status;
}

}  // namespace kubectl_nodeos
