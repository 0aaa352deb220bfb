// Entry of nodeos-testcluster: parses the command line, makes the TLS material and the token (or
// takes them from the state folder), loads the state folder, starts the HTTPS server, writes the kubeconfig and prints the URL, serves until SIGTERM
// or SIGINT, saves the state folder and exits 0.
#include "https_server.hpp"
#include "kubeconfig_writer.hpp"
#include "server_identity.hpp"
#include "server_options.hpp"
#include "state_files.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <fstream>

namespace {

// Parser errors and refusals by the registry both come back with the path in front, so the user
// can tell which file to mend. An empty file is a parse error, not an empty rule set.
std::expected<void, std::string> install_fault_file(const std::string& path, testcluster::FaultRegistry& faults) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read {}", path));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    boost::system::error_code error;
    boost::json::value rules = boost::json::parse(text, error);
    if (error) return std::unexpected(fmt::format("{}: {}", path, error.message()));
    auto added = faults.add(rules);
    if (!added) return std::unexpected(fmt::format("{}: {}", path, added.error()));
    return {};
}

std::expected<testcluster::ObjectRules, std::string> object_rules(const testcluster::ServerOptions& options) {
    auto crds = testcluster::CrdSet::shipped();
    if (!crds) return std::unexpected(crds.error());
    for (const std::string& file : options.crd_files)
        if (auto replaced = crds->replace_from_file(file); !replaced) return std::unexpected(replaced.error());
    // Any value other than "1.36" falls to V1_35 without an error, so a further version needs its
    // own case here.
    return testcluster::ObjectRules{
        std::move(*crds),
        options.emulate == "1.36" ? testcluster::Emulation::V1_36 : testcluster::Emulation::V1_35,
        options.namespaces, options.terminating, options.disruption_sync_delay};
}

// Messages go to stderr, which leaves stdout to the URL or the usage text; startup and save
// failures share exit status 2.
int fail(const std::string& message) {
    fmt::print(stderr, "nodeos-testcluster: {}\n", message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace testcluster;
    // Writing to a connection the peer has closed raises SIGPIPE, whose default action ends the
    // process; when it is ignored, the write returns an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    auto options = parse_server_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) return fail(options.error());
    if (options->help) {
        fmt::print("{}", server_usage());
        return 0;
    }
    auto rules = object_rules(*options);
    if (!rules) return fail(rules.error());
    auto identity = load_or_make_identity(options->state_dir, options->token);
    if (!identity) return fail(identity.error());

    // Declared before the server that is handed them, so these three are destroyed after it.
    ObjectStore store{options->history_limit};
    FaultRegistry faults;
    RequestLog requests;
    // Loading comes before the server is created, so no request can meet a half-filled store.
    if (options->state_dir) {
        auto loaded = load_state(*options->state_dir, store);
        if (!loaded) return fail(loaded.error());
    }
    if (options->faults_file) {
        auto installed = install_fault_file(*options->faults_file, faults);
        if (!installed) return fail(installed.error());
    }
    // `rules` is moved from here and must not be read afterwards.
    ServerConfig config{options->host, options->port, options->threads, identity->token,
                        std::move(*rules), options->bookmark_interval, identity->tls, options->idle_timeout};
    auto server = HttpsServer::create(config, ServerParts{store, faults, requests});
    if (!server) return fail(server.error());

    std::string url = fmt::format("https://{}:{}", options->host, (*server)->port());
    auto written = write_kubeconfig(options->kubeconfig_path,
                                    KubeconfigContent{url, identity->tls.ca.certificate_pem, config.token, identity->tls.client});
    if (!written) return fail(written.error());
    // Printed once the kubeconfig is written, so a caller that waits for this line finds it ready.
    // The flush is needed because stdout into a pipe is usually block-buffered and run() would
    // hold the line back.
    fmt::print("{}\n", url);
    std::fflush(stdout);

    (*server)->run();
    if (options->state_dir) {
        auto saved = save_state(*options->state_dir, store);
        if (!saved) return fail(saved.error());
    }
    return 0;
}
