/*
 * Loads the kubeconfig files named by ConfigSources and resolves one context into its cluster,
 * user and namespace. load_kubeconfig merges the files in list order into a MergedConfig, where
 * the first definition of a name wins, and only then does resolve_current follow the context's
 * references, so a context in one file may name a cluster from another. Parsing helpers throw
 * YAML::Exception, which load_kubeconfig turns into an error string. Relative paths are resolved
 * against the folder of the file that holds them.
 */
#include "kubeconfig.hpp"

#include <map>
#include <system_error>

#include <yaml-cpp/yaml.h>

namespace cluster::detail {

namespace {

namespace fs = std::filesystem;

// One named entry of a kubeconfig list, with the folder its relative paths are resolved against.
struct Entry {
    // A YAML::Node is a handle that shares ownership of its document, so it stays usable after
    // merge_file's root is gone.
    YAML::Node body;
    fs::path folder;
};

struct MergedConfig {
    std::optional<std::string> current_context;
    std::map<std::string, Entry> clusters;
    std::map<std::string, Entry> users;
    std::map<std::string, Entry> contexts;
};

// A non-empty kubeconfig_env replaces the home default entirely, even if none of its files exist.
// Empty items are skipped: "/a::/b" gives two paths, and ":" gives none.
std::vector<fs::path> kubeconfig_paths(const ConfigSources& sources) {
    std::vector<fs::path> paths;
    if (sources.kubeconfig_env && !sources.kubeconfig_env->empty()) {
        std::string_view list = *sources.kubeconfig_env;
        while (!list.empty()) {
            auto colon = list.find(':');
            auto item = list.substr(0, colon);
            if (!item.empty()) paths.emplace_back(item);
            list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
        }
        return paths;
    }
    if (sources.home && !sources.home->empty()) paths.push_back(fs::path(*sources.home) / ".kube" / "config");
    return paths;
}

// A missing key and an explicit null both read as nullopt, while an empty string is kept as a
// value. A list or mapping where text is expected makes as<std::string> throw.
std::optional<std::string> text_of(const YAML::Node& node, const char* key) {
    auto value = node[key];
    if (!value || value.IsNull()) return std::nullopt;
    return value.as<std::string>();
}

// An empty path counts as unset; joined to the folder, it would otherwise name the folder itself.
std::optional<fs::path> path_of(const YAML::Node& node, const char* key, const fs::path& folder) {
    auto text = text_of(node, key);
    if (!text || text->empty()) return std::nullopt;
    fs::path path(*text);
    return path.is_absolute() ? path : folder / path;
}

// Adds the named entries of one list to the merged map; names already present keep their entry.
void merge_list(const YAML::Node& list, const char* body_key, const fs::path& folder,
                std::map<std::string, Entry>& into) {
    // An absent or null list is allowed, so a file may contribute only users, for instance.
    if (!list || list.IsNull()) return;
    if (!list.IsSequence()) throw YAML::Exception(list.Mark(), std::string("expected a list of ") + body_key + "s");
    for (const auto& item : list) {
        auto name = text_of(item, "name");
        if (!name) throw YAML::Exception(item.Mark(), std::string("a ") + body_key + " entry has no name");
        // try_emplace leaves an existing key untouched, which is what makes the earlier entry win,
        // both across files and within one list. The folder is stored along because entries from
        // several files end up in the same map.
        into.try_emplace(*name, Entry{item[body_key], folder});
    }
}

void merge_file(const fs::path& path, MergedConfig& merged) {
    YAML::Node root = YAML::LoadFile(path.string());
    // An empty file loads as null and adds nothing, yet load_kubeconfig still counts it as read.
    if (!root || root.IsNull()) return;
    if (!root.IsMap()) throw YAML::Exception(root.Mark(), "the kubeconfig is not a mapping");
    // Made absolute first, so that a kubeconfig given as a bare "config" still has a parent folder
    // to resolve against.
    fs::path folder = fs::absolute(path).parent_path();
    // The first non-empty current-context wins; a file that sets it to "" leaves the choice to
    // later files.
    if (!merged.current_context) {
        auto current = text_of(root, "current-context");
        if (current && !current->empty()) merged.current_context = current;
    }
    merge_list(root["clusters"], "cluster", folder, merged.clusters);
    merge_list(root["users"], "user", folder, merged.users);
    merge_list(root["contexts"], "context", folder, merged.contexts);
}

// Keeps file path and inline data of the authority side by side without choosing between them. A
// missing server becomes an empty string rather than an error here.
KubeconfigCluster read_cluster(const Entry& entry) {
    const YAML::Node& node = entry.body;
    KubeconfigCluster cluster;
    cluster.server = text_of(node, "server").value_or("");
    cluster.certificate_authority = path_of(node, "certificate-authority", entry.folder);
    cluster.certificate_authority_data = text_of(node, "certificate-authority-data");
    // The null test comes before as<bool>, so a key left blank keeps the field's initial value;
    // text that is not a boolean throws.
    if (auto insecure = node["insecure-skip-tls-verify"]; insecure && !insecure.IsNull()) {
        cluster.insecure_skip_tls_verify = insecure.as<bool>();
    }
    cluster.tls_server_name = text_of(node, "tls-server-name");
    cluster.proxy_url = text_of(node, "proxy-url");
    return cluster;
}

ExecConfig read_exec(const YAML::Node& node, const fs::path& folder) {
    ExecConfig exec;
    exec.api_version = text_of(node, "apiVersion").value_or("");
    exec.command = text_of(node, "command").value_or("");
    // A command naming a path (not a bare program name looked up in PATH) is relative to the file.
    if (exec.command.find('/') != std::string::npos && fs::path(exec.command).is_relative()) {
        exec.command = (folder / exec.command).string();
    }
    if (auto args = node["args"]; args && args.IsSequence()) {
        for (const auto& arg : args) exec.args.push_back(arg.as<std::string>());
    }
    if (auto env = node["env"]; env && env.IsSequence()) {
        for (const auto& pair : env) {
            exec.env.emplace_back(text_of(pair, "name").value_or(""), text_of(pair, "value").value_or(""));
        }
    }
    if (auto provide = node["provideClusterInfo"]; provide && !provide.IsNull()) {
        exec.provide_cluster_info = provide.as<bool>();
    }
    exec.install_hint = text_of(node, "installHint");
    return exec;
}

KubeconfigUser read_user(const Entry& entry) {
    const YAML::Node& node = entry.body;
    KubeconfigUser user;
    // A user entry may lack its body and then gives a user with no credentials. The test must come
    // first, because indexing an undefined node throws.
    if (!node || node.IsNull()) return user;
    user.token = text_of(node, "token");
    user.token_file = path_of(node, "tokenFile", entry.folder);
    user.client_certificate = path_of(node, "client-certificate", entry.folder);
    user.client_certificate_data = text_of(node, "client-certificate-data");
    user.client_key = path_of(node, "client-key", entry.folder);
    user.client_key_data = text_of(node, "client-key-data");
    user.username = text_of(node, "username");
    user.password = text_of(node, "password");
    if (auto exec = node["exec"]; exec && !exec.IsNull()) user.exec = read_exec(exec, entry.folder);
    return user;
}

// How an error text names a context, cluster or user: quoted when it reads as a name, else by
// its length only. A quote left open in the file makes a name run on over the lines after it,
// and those may hold a token or a password that must not reach a log line.
std::string shown_name(std::string_view name) {
    constexpr std::string_view name_bytes =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._@:/+~";
    // A space, quote or line break is outside the set, so text that ran on over several lines is
    // reported by its length alone.
    if (name.size() <= 253 && name.find_first_not_of(name_bytes) == std::string_view::npos) {
        return "\"" + std::string(name) + "\"";
    }
    return "<a name of " + std::to_string(name.size()) + " bytes, not shown>";
}

// Only the selected context, cluster and user are read in full, so a bad value in an unrelated
// entry does not stop loading.
std::expected<LoadedKubeconfig, std::string> resolve_current(const MergedConfig& merged,
                                                             const std::optional<std::string>& chosen_context) {
    if (!chosen_context && !merged.current_context) return std::unexpected(std::string("current-context is not set"));
    // An explicitly chosen context takes precedence over current-context. The reference stays
    // valid because both possible sources outlive this call.
    const std::string& name = chosen_context ? *chosen_context : *merged.current_context;
    auto context = merged.contexts.find(name);
    if (context == merged.contexts.end()) return std::unexpected("context " + shown_name(name) + " not found");
    // A context without a cluster looks up the empty name and normally ends in the not-found error
    // below, whereas a context without a user is accepted and leaves loaded.user at its defaults.
    auto cluster_name = text_of(context->second.body, "cluster").value_or("");
    auto user_name = text_of(context->second.body, "user").value_or("");
    auto cluster = merged.clusters.find(cluster_name);
    if (cluster == merged.clusters.end()) {
        return std::unexpected("cluster " + shown_name(cluster_name) + " of context " + shown_name(name) +
                               " not found");
    }
    LoadedKubeconfig loaded;
    loaded.context = name;
    loaded.namespace_name = text_of(context->second.body, "namespace");
    loaded.cluster = read_cluster(cluster->second);
    if (!user_name.empty()) {
        auto user = merged.users.find(user_name);
        if (user == merged.users.end()) {
            return std::unexpected("user " + shown_name(user_name) + " of context " + shown_name(name) +
                                   " not found");
        }
        loaded.user = read_user(user->second);
    }
    return loaded;
}

}  // namespace

std::expected<LoadedKubeconfig, std::string> load_kubeconfig(const ConfigSources& sources) {
    auto paths = kubeconfig_paths(sources);
    MergedConfig merged;
    std::size_t files_read = 0;
    try {
        for (const auto& path : paths) {
            // Passing an error_code keeps exists from throwing; a path it cannot examine is
            // skipped like a missing one. A file that exists but cannot be opened makes LoadFile
            // throw and fails the load.
            std::error_code missing;
            // Missing files in the list are passed over, as the Kubernetes tools do.
            if (!fs::exists(path, missing)) continue;
            merge_file(path, merged);
            ++files_read;
        }
        // Separates having no file at all from files that were read but set no context, which
        // resolve_current reports.
        if (files_read == 0) return std::unexpected(std::string("no kubeconfig file found"));
        // Stays inside the try block because reading the chosen entries converts YAML values and
        // can throw as well.
        return resolve_current(merged, sources.context);
    } catch (const YAML::Exception& failure) {
        return std::unexpected("invalid kubeconfig: " + std::string(failure.what()));
    }
}

}  // namespace cluster::detail

namespace cluster {

// Loads the files anew on each call. A load failure, an absent namespace and an empty one all give
// nullopt, so a caller that needs the reason must use load_kubeconfig.
std::optional<std::string> context_namespace(const ConfigSources& sources) {
    auto loaded = detail::load_kubeconfig(sources);
    if (!loaded || !loaded->namespace_name || loaded->namespace_name->empty()) return std::nullopt;
    return loaded->namespace_name;
}

}  // namespace cluster
