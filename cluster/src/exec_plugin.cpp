/*
 * Runs a credential plugin as a child process and turns its standard output into an
 * ExecCredential. run_exec_plugin drives the path: spawn_and_read builds arguments and
 * environment, starts the child, collects its output and reaps it, then parse_exec_output
 * validates the JSON. Output is parsed only after an exit status of zero. Problems come back as
 * auth errors whose texts are built from the configuration, system error strings and fixed
 * wording, not from the plugin's output.
 */
#include "exec_plugin.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

// POSIX leaves this declaration to the program. It stands outside the namespaces so that it names
// the C library's variable.
extern char** environ;

namespace cluster::detail {

namespace {

// Reports interactive as false, in keeping with the /dev/null standard input that spawn_and_read
// gives the child. The cluster member appears only when cluster_info is set.
std::string exec_info(const ExecAuth& exec) {
    boost::json::object spec;
    spec["interactive"] = false;
    if (exec.cluster_info) spec["cluster"] = *exec.cluster_info;
    boost::json::object info;
    info["apiVersion"] = exec.config.api_version;
    info["kind"] = "ExecCredential";
    info["spec"] = std::move(spec);
    return boost::json::serialize(info);
}

// The process environment with the configured variables set over it.
std::vector<std::string> plugin_environment(const ExecAuth& exec) {
    std::vector<std::pair<std::string, std::string>> extra = exec.config.env;
    extra.emplace_back("KUBERNETES_EXEC_INFO", exec_info(exec));
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // The name is the text before the first "="; an entry without one counts as a name in
        // full.
        auto name = text.substr(0, text.find('='));
        bool overridden = false;
        for (const auto& [key, value] : extra) overridden = overridden || key == name;
        // Inherited entries that would be overridden are left out rather than followed by a second
        // one, since a lookup such as getenv usually stops at the first match. This also drops an
        // inherited KUBERNETES_EXEC_INFO.
        if (!overridden) entries.emplace_back(text);
    }
    for (const auto& [key, value] : extra) entries.push_back(key + "=" + value);
    return entries;
}

std::string not_found_message(const ExecConfig& config) {
    std::string message = "exec plugin: executable " + config.command + " not found";
    if (config.install_hint && !config.install_hint->empty()) message += "; " + *config.install_hint;
    return message;
}

struct PluginRun {
    int exit_status = 0;
    std::string output;
};

// Blocks until the plugin has closed its standard output and exited. A nonzero exit is still a
// successful PluginRun here; run_exec_plugin judges the status.
std::expected<PluginRun, ClusterError> spawn_and_read(const ExecAuth& exec) {
    int pipe_ends[2];
    // Close-on-exec keeps both pipe ends out of the child, and out of processes other threads
    // start meanwhile. The copy that dup2 places on descriptor 1 does not carry the flag.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return std::unexpected(ClusterError::auth(std::string("exec plugin: pipe: ") + std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);

    std::vector<std::string> arguments{exec.config.command};
    arguments.insert(arguments.end(), exec.config.args.begin(), exec.config.args.end());
    std::vector<char*> argv;
    // argv and envp hold bare pointers into these strings, so arguments and environment must stay
    // alive and unchanged until posix_spawnp returns.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    auto environment = plugin_environment(exec);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    // The error number is the return value, not errno, hence the strerror(spawned) below.
    int spawned = posix_spawnp(&child, exec.config.command.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end before reading; while it stayed open, read would never
    // report end of file.
    close(pipe_ends[1]);
    if (spawned != 0) {
        close(pipe_ends[0]);
        if (spawned == ENOENT) return std::unexpected(ClusterError::auth(not_found_message(exec.config)));
        return std::unexpected(ClusterError::auth("exec plugin " + exec.config.command + ": " + std::strerror(spawned)));
    }
    PluginRun run;
    char chunk[4096];
    while (true) {
        // Draining the pipe comes before waitpid: a plugin that prints more than the pipe holds
        // blocks until someone reads, and waiting first would then hang both sides.
        ssize_t got = read(pipe_ends[0], chunk, sizeof chunk);
        if (got > 0) {
            run.output.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by signal is mapped as shells do it, so signal 9 gives 137 and counts as a failure.
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// A member of another JSON type reads as absent, so a numeric token is the same as none.
std::optional<std::string> string_member(const boost::json::object& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || !found->value().is_string()) return std::nullopt;
    return std::string(found->value().as_string());
}

}  // namespace

// Fractions of a second are dropped, and a text without "Z" or an offset is refused.
// "2024-05-01T08:30:00.250+02:00" becomes 06:30:00 UTC.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
    std::string copy(text);
    std::tm parts{};
    int consumed = 0;
    // %n does not count towards the return value, so six means all the date and time fields were
    // read; consumed then marks where the fraction or zone begins.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6) {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0, so 2024-05 is stored as 124 and 4.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    std::string_view rest = std::string_view(copy).substr(static_cast<std::size_t>(consumed));
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
    }
    long offset_seconds = 0;
    if (rest == "Z" || rest == "z") {
        offset_seconds = 0;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        int hours = std::atoi(std::string(rest.substr(1, 2)).c_str());
        int minutes = std::atoi(std::string(rest.substr(4, 2)).c_str());
        offset_seconds = (rest[0] == '+' ? 1 : -1) * (hours * 3600L + minutes * 60L);
    } else {
        return std::nullopt;
    }
    // timegm reads the fields as UTC whatever the local time zone. Subtracting the offset turns
    // local time into UTC: 08:30 at -05:30 becomes 14:00.
    std::time_t utc = timegm(&parts) - offset_seconds;
    return std::chrono::system_clock::from_time_t(utc);
}

std::expected<ExecCredential, ClusterError> parse_exec_output(std::string_view output, std::string_view api_version) {
    boost::system::error_code failed;
    auto document = boost::json::parse(output, failed);
    if (failed || !document.is_object()) {
        return std::unexpected(ClusterError::auth("exec plugin: output is not an ExecCredential JSON object"));
    }
    const auto& root = document.as_object();
    // An empty optional compares unequal to any string, so a missing kind is refused like a wrong
    // one; the apiVersion test works the same way.
    if (string_member(root, "kind") != "ExecCredential") {
        return std::unexpected(ClusterError::auth("exec plugin: output kind is not ExecCredential"));
    }
    if (string_member(root, "apiVersion") != std::string(api_version)) {
        return std::unexpected(ClusterError::auth("exec plugin: output apiVersion does not match " + std::string(api_version)));
    }
    auto status = root.find("status");
    if (status == root.end() || !status->value().is_object()) {
        return std::unexpected(ClusterError::auth("exec plugin: output has no status"));
    }
    const auto& fields = status->value().as_object();
    ExecCredential credential;
    credential.token = string_member(fields, "token");
    credential.client_certificate_pem = string_member(fields, "clientCertificateData");
    credential.client_key_pem = string_member(fields, "clientKeyData");
    if (auto expiry = string_member(fields, "expirationTimestamp")) {
        credential.expiry = parse_rfc3339(*expiry);
        // An unreadable expiry is an error, since leaving it empty would look like a credential
        // that states no expiry.
        if (!credential.expiry) return std::unexpected(ClusterError::auth("exec plugin: invalid expirationTimestamp"));
    }
    bool has_certificate = credential.client_certificate_pem && credential.client_key_pem;
    // Half a certificate pair is refused even when a token is present.
    if (credential.client_certificate_pem.has_value() != credential.client_key_pem.has_value()) {
        return std::unexpected(ClusterError::auth("exec plugin: clientCertificateData and clientKeyData must be given together"));
    }
    if (!credential.token && !has_certificate) {
        return std::unexpected(ClusterError::auth("exec plugin: output holds neither a token nor a client certificate"));
    }
    // Checked here because the token is meant for a request header.
    if (credential.token && !fits_in_a_header(*credential.token)) {
        return std::unexpected(ClusterError::auth("exec plugin: token holds a character a request header cannot carry"));
    }
    return credential;
}

std::expected<ExecCredential, ClusterError> run_exec_plugin(const ExecAuth& exec) {
    auto run = spawn_and_read(exec);
    if (!run) return std::unexpected(run.error());
    if (run->exit_status != 0) {
        return std::unexpected(ClusterError::auth("exec plugin " + exec.config.command + " failed with exit status " +
                                                  std::to_string(run->exit_status)));
    }
    return parse_exec_output(run->output, exec.config.api_version);
}

}  // namespace cluster::detail
