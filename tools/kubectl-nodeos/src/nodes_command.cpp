/*
 * Shows the nodes of one NodeOS measured against its target osversion, either once or for as long
 * as a watch runs. The single read takes a snapshot, sorts the node rows and renders the table.
 * The watch shares one Mirror between follow_objects, which updates it, and NodesPrinter, which
 * compares fresh rows with those it last printed. A failure from either side goes through one
 * callback that sets the exit status and stops the io_context, which lets the blocking run return.
 */
#include "nodes_command.hpp"

#include <functional>
#include <map>
#include <memory>
#include <ranges>

#include <fmt/format.h>

#include "commands.hpp"
#include "crd/identity.hpp"
#include "node_view.hpp"
#include "object_watch.hpp"
#include "plan_report.hpp"

namespace kubectl_nodeos {
namespace {

std::chrono::sys_seconds now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

std::string not_found(const std::string& name) { return fmt::format("nodeoss.{} \"{}\" not found", crd::api_group, name); }

template <class Nodes>
std::vector<NodeRow> ordered_rows(const Nodes& nodes, std::string_view target) {
    std::vector<NodeRow> rows;
    for (const crd::NodeInstance& node : nodes) rows.push_back(node_row(node, target));
    order_rows(rows);
    return rows;
}

// Prints the table once both kinds are listed, then each row that changes.
class NodesPrinter {
public:
    NodesPrinter(Scope scope, Style style, std::function<void(std::string)> fail)
        : scope_(std::move(scope)), style_(style), fail_(std::move(fail)) {}

    void show(const Mirror& mirror) {
        // Until both kinds are listed, a missing NodeOS may simply not have been read yet. After a
        // failure, failed_ keeps further changes from reporting it again.
        if (!mirror.listed() || failed_) return;
        const auto found = mirror.nodeoss.objects.find(*scope_.namespace_name + "/" + *scope_.name);
        if (found == mirror.nodeoss.objects.end()) return fail(mirror);
        const auto nodes = std::views::values(mirror.nodes.objects);
        // Rows are rebuilt in full against the osversion the copy holds now, so a changed target
        // is compared for every node and not only for the one an event named.
        const std::vector<NodeRow> rows = ordered_rows(nodes, found->second.spec.osversion);
        const auto time = now();
        // The header waits for the first row: a namespace without nodes prints nothing until one
        // appears.
        if (!header_printed_ && !rows.empty()) {
            print(node_table_header() + "\n");
            header_printed_ = true;
        }
        for (const NodeRow& row : rows) {
            // A name seen for the first time gets a default NodeRow here, which the comparison
            // then tells apart from the real row.
            NodeRow& printed = printed_[row.name];
            if (printed == row) continue;
            print(node_table_line(row, time, style_) + "\n");
            printed = row;
        }
    }

private:
    void fail(const Mirror& mirror) {
        failed_ = true;
        // An object that could not be read is missing from the map too, so the unreadable ones are
        // searched first and only then is it called not found.
        for (const UnreadableObject& object : mirror.nodeoss.unreadable) {
            if (object.name == *scope_.name) return fail_(unreadable_nodeos_warning(object));
        }
        fail_(not_found(*scope_.name));
    }

    Scope scope_;
    Style style_;
    std::function<void(std::string)> fail_;
    bool failed_ = false;
    bool header_printed_ = false;
    std::map<std::string, NodeRow> printed_;
};

}  // namespace

boost::asio::awaitable<int> run_nodes(cluster::ClusterClient client, Scope scope, Style style) {
    auto snapshot = co_await take_snapshot(std::move(client), scope);
    if (!snapshot) {
        print_error(snapshot.error());
        co_return exit_error;
    }
    // Without a readable item, front() below needs an unreadable entry: the snapshot must hold the
    // named object as one or the other.
    if (snapshot->nodeoss.items.empty()) {
        print_error(unreadable_nodeos_warning(snapshot->nodeoss.unreadable.front()));
        co_return exit_error;
    }
    const crd::NodeOS& object = snapshot->nodeoss.items.front();
    const auto& nodes = snapshot->namespaces.at(*scope.namespace_name).items;
    print(render_node_table(ordered_rows(nodes, object.spec.osversion), now(), style, *scope.namespace_name));
    report_unreadable(*snapshot);
    co_return exit_ok;
}

int run_nodes_watch(boost::asio::io_context& io, cluster::ClusterClient client, Scope scope, Style style) {
    int status = exit_ok;
    // Holds status and io by reference, which works because the callbacks run while io.run() below
    // keeps this frame alive.
    auto stop_with = [&](std::string failure) {
        print_error(failure);
        status = exit_error;
        io.stop();
    };
    auto mirror = std::make_shared<Mirror>();
    auto printer = std::make_shared<NodesPrinter>(scope, style, stop_with);
    follow_objects(io.get_executor(), std::move(client), scope.namespace_name, mirror,
                   [mirror, printer] { printer->show(*mirror); }, stop_with);
    io.run();
    return status;
}

}  // namespace kubectl_nodeos
