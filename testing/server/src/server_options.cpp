/*
 * Turns the command-line arguments into a ServerOptions value, or into the text of the first error
 * met. parse_server_options walks the arguments as flag and value pairs over the defaults set in
 * the struct, using small parsers for counts, the listen address and comma-separated names. Only
 * the need for a kubeconfig path is checked after the walk, as it concerns the arguments as a
 * whole. Whether files and folders named here exist is not looked at. The help text is a separate
 * literal that repeats flags and defaults, so a change to either side has to be made in both.
 */
#include "server_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace testcluster {

namespace {

// Accepts the text only if all of it is decimal digits that fit a size_t. "80" gives 80, while "",
// "-1", " 80" and "80x" give nothing: from_chars skips no spaces and takes no sign for an unsigned
// type, and the end check catches trailing characters.
std::optional<std::size_t> parse_count(const std::string& text) {
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::expected<void, std::string> parse_listen(const std::string& text, ServerOptions& options) {
    // The last colon separates the port, so a host with colons of its own stays whole:
    // "[::1]:8443" gives the host "[::1]" and the port 8443.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::unexpected(fmt::format("--listen wants HOST:PORT, got \"{}\"", text));
    auto port = parse_count(text.substr(colon + 1));
    // The range is checked before the cast to unsigned short, which would turn 65536 into 0, the
    // value for any free port. "host:" is refused here too, since an empty port is no number. The
    // options are touched only after both parts have passed.
    if (!port || *port > 65535) return std::unexpected(fmt::format("bad port in \"{}\"", text));
    options.host = text.substr(0, colon);
    options.port = static_cast<unsigned short>(*port);
    return {};
}

// "a,b,,c" -> {a, b, c}
std::set<std::string, std::less<>> comma_separated_set(const std::string& text) {
    std::set<std::string, std::less<>> items;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        // The last item has no comma after it, so npos is cut down to the text's size; begin then
        // becomes size + 1 and the loop ends. For "a,b,,c" the (begin, end) pairs are (0,1),
        // (2,3), (4,4) and (5,6), and the empty third one is not inserted.
        std::size_t end = std::min(text.find(',', begin), text.size());
        if (end > begin) items.insert(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return items;
}

}  // namespace

std::string server_usage() {
    // The raw literal is returned as it stands, line breaks included. Its defaults are typed by
    // hand and must match the initializers of ServerOptions, sometimes in another unit: 90 seconds
    // here is 90000 milliseconds there.
    return R"(Usage: nodeos-testcluster --kubeconfig PATH [options]

A local HTTPS Kubernetes API server for the NodeOS and NodeInstance resources
(group upgrade.nodeos.dev, version v1) and for what a node agent's drain needs:
core v1 nodes and pods (with pods/eviction), policy/v1 poddisruptionbudgets
(whose status the server keeps as the disruption controller would) and
apps/v1 daemonsets, for tests, benchmarks and demos.
Once it accepts connections it writes a kubeconfig to PATH and prints the
server URL as the first line of standard output. SIGTERM or SIGINT stop it.

Options:
  --listen HOST:PORT         address to listen on (default 127.0.0.1:0, any free port)
  --kubeconfig PATH          where to write the kubeconfig (required): a token user
                             with all rights (current context) and a client-certificate
                             user (context testcluster-cert)
  --state DIR                load *.json objects from DIR at start and save the store
                             there at exit (one file per resource: nodeoss.json,
                             pods.json, ...), with its resourceVersion and
                             history (server/); the TLS material and token are
                             kept in server/identity.json, so a restart with the
                             same DIR and --listen is the same server to its clients
  --token TEXT               the bearer token of the admin user (default: random)
  --faults FILE              fault rules to install at start: a JSON object or array,
                             the same as POST /testcluster/faults takes
  --threads N                worker threads (default 2)
  --history-limit N          change events kept for resuming watches (default 100000);
                             watches from older resourceVersions get 410 Expired
  --bookmark-interval-ms N   how often watches with allowWatchBookmarks=true get a
                             BOOKMARK (default 60000, as the real server; one more
                             comes 2 s before the watch's timeoutSeconds)
  --idle-timeout-seconds N   close a connection that waits this long for its next
                             request (default 90, as the real server)
  --crd FILE                 serve this CustomResourceDefinition (YAML) instead of the
                             shipped one of its kind (repeatable), e.g. an older or
                             looser schema an administrator may have installed; by
                             default the definitions of deploy/crds, built in, apply:
                             unknown fields are pruned (fieldValidation Warn, Strict
                             or Ignore), nulls dropped, the schema validated (422)
  --emulate VERSION          answer as API server 1.35 (default: what most clusters
                             run; format int32/int64 is not range-checked) or 1.36
                             (it is)
  --namespaces A,B,...       only these namespaces exist: a create elsewhere is 404
                             namespaces "x" not found (default: every namespace exists,
                             as in a cluster whose administrator made them beforehand)
  --terminating-seconds N    keep a pod deleted with a grace period Terminating
                             (deletionTimestamp set, still listed) for N seconds
                             before it is removed, as a kubelet takes its time
                             (default 0: removed at once, no kubelet runs here)
  --disruption-sync-delay-ms N
                             update the PodDisruptionBudgets' status N ms after
                             pods or budgets change, as the disruption controller
                             lags (default 0: before the change is answered);
                             meanwhile an eviction may get 429 "still being processed"
  --help                     show this text

Admin endpoint (same credentials): GET/DELETE /testcluster/requests,
GET /testcluster/history, POST/GET/DELETE /testcluster/faults,
POST /testcluster/compact, POST /testcluster/close-watches,
GET /testcluster/resource-version. See testing/README.md.
)";
}

// A flag given twice keeps its last value, except --crd, which collects its values in order.
std::expected<ServerOptions, std::string> parse_server_options(const std::vector<std::string>& arguments) {
    ServerOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        // Help takes no value, so it is handled before the check for one. Parsing goes on
        // afterwards, and a bad argument next to --help is still an error.
        if (flag == "--help" || flag == "-h") {
            options.help = true;
            continue;
        }
        if (i + 1 >= arguments.size()) return std::unexpected(fmt::format("{} needs a value (see --help)", flag));
        // The next argument is taken as the value whatever it looks like: "--token --state" sets
        // the token to "--state". Advancing i here keeps the loop from reading the value as a
        // flag.
        const std::string& value = arguments[++i];
        // Called only in the branch for numeric flags, so text values such as paths never pass
        // through the number parser.
        auto count = [&]() -> std::expected<std::size_t, std::string> {
            auto parsed = parse_count(value);
            if (!parsed) return std::unexpected(fmt::format("{} wants a number, got \"{}\"", flag, value));
            return *parsed;
        };
        if (flag == "--listen") {
            if (auto parsed = parse_listen(value, options); !parsed) return std::unexpected(parsed.error());
        } else if (flag == "--kubeconfig") {
            options.kubeconfig_path = value;
        } else if (flag == "--state") {
            options.state_dir = value;
        } else if (flag == "--token") {
            options.token = value;
        } else if (flag == "--faults") {
            options.faults_file = value;
        } else if (flag == "--crd") {
            options.crd_files.push_back(value);
        } else if (flag == "--emulate") {
            // Refused here, so that options.emulate holds one of these two strings whenever
            // parsing succeeds.
            if (value != "1.35" && value != "1.36")
                return std::unexpected(fmt::format("--emulate wants 1.35 or 1.36, got \"{}\"", value));
            options.emulate = value;
        } else if (flag == "--namespaces") {
            // The optional becomes set even if no name is left, as with ",": an empty set means
            // that no namespace exists, whereas an unset one means no restriction.
            options.namespaces = comma_separated_set(value);
        } else if (flag == "--threads" || flag == "--history-limit" || flag == "--bookmark-interval-ms" ||
                   flag == "--idle-timeout-seconds" || flag == "--terminating-seconds" ||
                   flag == "--disruption-sync-delay-ms") {
            auto number = count();
            if (!number) return std::unexpected(number.error());
            // Exactly one of these tests matches. Values too small to work with are raised instead
            // of refused: 0 threads become 1, and a bookmark interval of 3 ms becomes 10.
            if (flag == "--threads") options.threads = std::max<std::size_t>(1, *number);
            if (flag == "--history-limit") options.history_limit = std::max<std::size_t>(1, *number);
            if (flag == "--bookmark-interval-ms") options.bookmark_interval = std::chrono::milliseconds(std::max<std::size_t>(10, *number));
            // Given in seconds but stored in milliseconds; chrono converts on assignment, so 90 is
            // kept as 90000.
            if (flag == "--idle-timeout-seconds") options.idle_timeout = std::chrono::seconds(std::max<std::size_t>(1, *number));
            // No lower bound for this value and the next, because 0 is their default and turns the
            // delay off.
            if (flag == "--terminating-seconds") options.terminating = std::chrono::seconds(*number);
            if (flag == "--disruption-sync-delay-ms") options.disruption_sync_delay = std::chrono::milliseconds(*number);
        } else {
            return std::unexpected(fmt::format("unknown option {} (see --help)", flag));
        }
    }
    // Checked after the loop so that the order of flags does not matter and --help works alone.
    if (!options.help && options.kubeconfig_path.empty()) return std::unexpected("--kubeconfig PATH is required (see --help)");
    return options;
}

}  // namespace testcluster
