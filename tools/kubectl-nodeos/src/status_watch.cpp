/*
 * Keeps a status table up to date by recounting all rows from a shared mirror on each notification
 * and printing the lines that differ. start_status_watch creates the mirror and the printer and
 * hands follow_objects a callback that ties them together. The printer's only memory is whether
 * the header is out and the last line printed per NodeOS.
 */
#include "status_watch.hpp"

#include <map>
#include <memory>

#include "object_watch.hpp"

namespace kubectl_nodeos {
namespace {

// Prints what changed in the figures since it last printed.
class StatusPrinter {
public:
    StatusPrinter(Scope scope, TableLayout layout, Style style, Printer print)
        : scope_(std::move(scope)), layout_(layout), style_(style), print_(std::move(print)) {}

    // Nothing is shown before both kinds have been listed, so that no row appears with its nodes
    // still missing.
    void show(const Mirror& mirror) {
        if (!mirror.listed()) return;
        const std::vector<StatusRow> rows = current_rows(mirror);
        // The header waits for the first row, so an empty scope prints nothing at all.
        if (!header_printed_ && !rows.empty()) {
            print_(table_header(layout_) + "\n");
            header_printed_ = true;
        }
        for (const StatusRow& row : rows) {
            std::string line = table_line(row, layout_, style_);
            // A new key starts with an empty string, which no table line equals, so a row's first
            // appearance is always printed.
            std::string& printed = printed_[row.namespace_name + "/" + row.name];
            if (printed == line) continue;
            print_(line + "\n");
            printed = std::move(line);
        }
    }

private:
    std::vector<StatusRow> current_rows(const Mirror& mirror) const {
        std::map<std::string, StatusRow> by_key;
        // Several NodeOS may share a namespace, and each of them counts all its nodes; hence a
        // multimap. The pointers stay valid because std::map does not move its elements on
        // insertion.
        std::multimap<std::string, StatusRow*> by_namespace;
        for (const auto& [key, object] : mirror.nodeoss.objects) {
            if (scope_.name && crd::object_name(object.metadata) != *scope_.name) continue;
            StatusRow& row = by_key.emplace(key, empty_row(object)).first->second;
            by_namespace.emplace(row.namespace_name, &row);
        }
        for (const auto& [key, node] : mirror.nodes.objects) {
            const auto [first, last] = by_namespace.equal_range(node.metadata.namespace_name.value_or(""));
            for (auto entry = first; entry != last; ++entry) count_node(*entry->second, node);
        }
        for (const UnreadableObject& object : mirror.nodes.unreadable) {
            const auto [first, last] = by_namespace.equal_range(object.namespace_name);
            for (auto entry = first; entry != last; ++entry) ++entry->second->unreadable;
        }
        std::vector<StatusRow> rows;
        // Moving the rows out empties what by_namespace points to, so it comes after all counting.
        // Rows come out in key order.
        for (auto& [key, row] : by_key) rows.push_back(std::move(row));
        return rows;
    }

    Scope scope_;
    TableLayout layout_;
    Style style_;
    Printer print_;
    bool header_printed_ = false;
    std::map<std::string, std::string> printed_;
};

}  // namespace

void start_status_watch(boost::asio::any_io_executor executor, cluster::ClusterClient client, Scope scope,
                        TableLayout layout, Style style, Printer print, std::function<void(std::string)> on_error) {
    // Shared ownership: the callback holds both objects, so they live on after this function
    // returns.
    auto mirror = std::make_shared<Mirror>();
    // `scope` is copied, not moved, because its namespace is needed in the next call.
    auto printer = std::make_shared<StatusPrinter>(scope, layout, style, std::move(print));
    follow_objects(std::move(executor), std::move(client), scope.namespace_name, mirror,
                   [mirror, printer] { printer->show(*mirror); }, std::move(on_error));
}

}  // namespace kubectl_nodeos
