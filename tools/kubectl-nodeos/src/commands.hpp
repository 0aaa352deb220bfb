// The commands that read once (status, plan, doctor) and `status -w`, each reading through the
// operator's client and printing its answer; each gives the process's exit status. The exit
// statuses of every command are named here.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "cluster/client.hpp"
#include "command_line.hpp"
#include "snapshot.hpp"
#include "style.hpp"

namespace kubectl_nodeos {

inline constexpr int exit_ok = 0;
inline constexpr int exit_error = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_findings = 3;  // a plan warning stands, doctor found something, a rollout is blocked
inline constexpr int exit_failed_nodes = 4;  // wait: a node of the rollout failed
inline constexpr int exit_timeout = 5;       // wait: the rollout did not end in time

// Writes the whole text to standard output now (it may be a pipe that a script reads as it goes).
void print(const std::string& text);
// "error: <text>" as one line on standard error.
void print_error(const std::string& text);
// The usage text on standard error, after a usage error.
void print_usage_error(const std::string& usage);

boost::asio::awaitable<int> run_status(cluster::ClusterClient client, Scope scope, OutputFormat output, Style style);
boost::asio::awaitable<int> run_plan(cluster::ClusterClient client, Scope scope, Style style);
boost::asio::awaitable<int> run_doctor_command(cluster::ClusterClient client, Scope scope,
                                               std::chrono::milliseconds stuck_after, Style style);

// Objects that do not read, named on standard error (so that a table stays a table).
void report_unreadable(const Snapshot& snapshot);

// status -w: runs `io` until interrupted or until a watch fails (then exit 1).
int run_status_watch(boost::asio::io_context& io, cluster::ClusterClient client, Scope scope, OutputFormat output,
                     Style style);

}  // namespace kubectl_nodeos
