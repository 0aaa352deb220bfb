// kubectl-nodeos: the kubectl plugin `kubectl nodeos` (status, nodes, wait, plan, doctor,
// version; and sign, which signs an image on this machine without asking the cluster). It reads
// the cluster through the operator's own client, kubeconfig handling and readers, so it sees and
// authenticates exactly as the operator does, and it never writes to the cluster.
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cluster/client.hpp"
#include "cluster/config_sources.hpp"
#include "command_line.hpp"
#include "commands.hpp"
#include "nodes_command.hpp"
#include "operator_version.hpp"
#include "sign_command.hpp"
#include "version_view.hpp"
#include "wait_command.hpp"

namespace {

namespace asio = boost::asio;
using namespace kubectl_nodeos;

// The flags in place of the process's own configuration: --kubeconfig names the one file to
// read (as KUBECONFIG with one entry would), --context the context to use.
std::optional<cluster::ConfigSources> config_sources(const Invocation& invocation) {
    cluster::ConfigSources sources = cluster::ConfigSources::from_process();
    if (invocation.kubeconfig) {
        std::error_code missing;
        if (!std::filesystem::exists(*invocation.kubeconfig, missing)) {
            print_error("stat " + *invocation.kubeconfig + ": no such file or directory");
            return std::nullopt;
        }
        sources.kubeconfig_env = *invocation.kubeconfig;
    }
    sources.context = invocation.context;
    return sources;
}

// -A: every namespace; -n: that one; else the context's namespace, else "default". `version`
// looks where the shipped manifests install the operator unless -n says otherwise.
Scope scope_of(const Invocation& invocation, const cluster::ConfigSources& sources) {
    Scope scope;
    scope.name = invocation.name;
    if (invocation.command == CommandKind::Version) {
        scope.namespace_name = invocation.namespace_name.value_or(std::string(operator_namespace));
        return scope;
    }
    if (invocation.all_namespaces) return scope;
    scope.namespace_name = invocation.namespace_name ? *invocation.namespace_name
                                                     : cluster::context_namespace(sources).value_or("default");
    return scope;
}

asio::awaitable<int> run_command(const Invocation& invocation, cluster::ClusterClient client, Scope scope) {
    const Style style = Style::for_stdout();
    switch (invocation.command) {
        case CommandKind::Status: co_return co_await run_status(std::move(client), std::move(scope), invocation.output, style);
        case CommandKind::Nodes: co_return co_await run_nodes(std::move(client), std::move(scope), style);
        case CommandKind::Plan: co_return co_await run_plan(std::move(client), std::move(scope), style);
        case CommandKind::Doctor:
            co_return co_await run_doctor_command(std::move(client), std::move(scope), invocation.stuck_after, style);
        case CommandKind::Wait: break;  // runs its own loop (run_following)
        case CommandKind::Sign: break;  // local: run_sign, before any cluster client exists
        case CommandKind::Version:
            co_return co_await run_version(std::move(client), *scope.namespace_name, invocation.output);
    }
    co_return exit_usage;
}

// The commands that follow watches run the context themselves until they end.
int run_following(asio::io_context& io, const Invocation& invocation, cluster::ClusterClient client,
                  const Scope& scope) {
    if (invocation.command == CommandKind::Wait) {
        const bool terminal = isatty(STDOUT_FILENO) == 1;
        WaitRequest request{*scope.namespace_name, *scope.name, invocation.timeout,
                            invocation.output == OutputFormat::Json, terminal, Style::for_stdout()};
        return run_wait(io, std::move(client), std::move(request));
    }
    if (invocation.command == CommandKind::Nodes) return run_nodes_watch(io, std::move(client), scope, Style::for_stdout());
    return run_status_watch(io, std::move(client), scope, invocation.output, Style::for_stdout());
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    auto invocation = parse_command_line(arguments);
    if (!invocation) {
        print_error(invocation.error().message);
        print_usage_error(usage_text(invocation.error().command));
        return exit_usage;
    }
    if (invocation->help) {
        print(usage_text(invocation->general_help ? std::nullopt : std::optional(invocation->command)));
        return exit_ok;
    }
    if (invocation->command == CommandKind::Sign) return run_sign(invocation->sign);
    if (invocation->command == CommandKind::Version && invocation->client_only) {
        print(render_version(plugin_version_report(), invocation->output));
        return exit_ok;
    }
    auto sources = config_sources(*invocation);
    if (!sources) return exit_error;
    const Scope scope = scope_of(*invocation, *sources);

    asio::io_context io(1);
    auto client = cluster::ClusterClient::from_sources(io.get_executor(), *sources, "kubectl-nodeos");
    if (!client) {
        print_error(client.error().display());
        return exit_error;
    }
    if (invocation->watch || invocation->command == CommandKind::Wait) {
        return run_following(io, *invocation, std::move(*client), scope);
    }
    int status = exit_error;
    asio::co_spawn(io, run_command(*invocation, std::move(*client), scope), [&](std::exception_ptr fault, int result) {
        if (fault) std::rethrow_exception(fault);
        status = result;
    });
    io.run();
    return status;
}
