/*
 * Turns a loaded kubeconfig or the in-cluster service account into ClientSettings. Both routes
 * parse the server URL first, then gather the TLS material and the credential, and choose the
 * proxy last, since that choice depends on the server. The first failure ends the work and is
 * returned. The process environment is read in ConfigSources::from_process, and the settings
 * functions see its values through the ConfigSources they are given.
 */
#include "client_settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/json/object.hpp>

namespace cluster::detail {

namespace {

namespace fs = std::filesystem;

// An unset variable gives none, while one set to nothing gives an empty string; callers treat the
// two differently. The value is copied because a later change to the environment may invalidate
// the pointer from getenv.
std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// An empty upper-case variable counts as unset and lets the lower-case one decide. The lower-case
// value is returned as it is, even when empty: with HTTPS_PROXY empty and https_proxy unset the
// result is none.
std::optional<std::string> first_set(const char* upper, const char* lower) {
    auto value = environment_value(upper);
    if (value && !value->empty()) return value;
    return environment_value(lower);
}

// A PEM from the "-data" form (base64) or else from the named file; none when neither is set.
std::expected<std::optional<std::string>, std::string> pem_from(const std::optional<std::string>& data,
                                                                const std::optional<fs::path>& file,
                                                                std::string_view what) {
    // Inline data wins over the file, which is then not even opened. Empty data counts as not
    // given.
    if (data && !data->empty()) {
        auto decoded = decode_base64(*data);
        if (!decoded) return std::unexpected(std::string(what) + "-data: " + decoded.error());
        return std::optional<std::string>(std::move(*decoded));
    }
    if (file) {
        auto content = read_file(*file, what);
        if (!content) return std::unexpected(content.error());
        return std::optional<std::string>(std::move(*content));
    }
    return std::optional<std::string>();
}

boost::json::object cluster_info(const KubeconfigCluster& cluster, const TlsSettings& tls) {
    boost::json::object info;
    info["server"] = cluster.server;
    if (cluster.tls_server_name) info["tls-server-name"] = *cluster.tls_server_name;
    info["insecure-skip-tls-verify"] = cluster.insecure_skip_tls_verify;
    // The CA is taken from the resolved settings, so one that the kubeconfig names as a file also
    // reaches the exec plugin as inline base64.
    if (tls.ca_pem) info["certificate-authority-data"] = encode_base64(*tls.ca_pem);
    if (cluster.proxy_url) info["proxy-url"] = *cluster.proxy_url;
    return info;
}

// The first credential that applies wins, in the order token, token file, user name with password,
// exec. A user with both a token and an exec entry gets the StaticToken, and the exec entry is
// ignored. An empty token is passed over, as is a user name without a password.
std::expected<AuthSettings, ClusterError> auth_from(const KubeconfigUser& user, const KubeconfigCluster& cluster,
                                                    const TlsSettings& tls) {
    if (user.token && !user.token->empty()) {
        if (!fits_in_a_header(*user.token)) {
            return std::unexpected(
                ClusterError::auth("the kubeconfig's token holds a character a request header cannot carry"));
        }
        return StaticToken{*user.token};
    }
    if (user.token_file) {
        // Read once now so a missing file fails start-up; it is read again as it rotates.
        if (auto token = read_file(*user.token_file, "tokenFile"); !token) {
            return std::unexpected(ClusterError::infer_config(token.error()));
        }
        // The path is kept rather than the content just read, so that a rotated token can be
        // picked up later.
        return TokenFile{*user.token_file};
    }
    if (user.username && user.password) return BasicAuth{*user.username, *user.password};
    if (user.exec) {
        ExecAuth exec{*user.exec, {}};
        if (exec.config.provide_cluster_info) exec.cluster_info = cluster_info(cluster, tls);
        return exec;
    }
    return NoAuth{};
}

}  // namespace

bool fits_in_a_header(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, a byte such as 0xC3 would be negative and fail the comparison; as
        // unsigned it is 195 and passes. A line feed (0x0A) lies below 0x20 and is refused, and so
        // is 0x7F.
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
}

std::expected<std::string, std::string> read_file(const fs::path& path, std::string_view what) {
    std::ifstream file(path, std::ios::binary);
    // The message takes its reason from errno, so nothing that could change errno may come between
    // the open and this.
    if (!file) {
        return std::unexpected("unable to read " + std::string(what) + " file " + path.string() + ": " +
                               std::strerror(errno));
    }
    std::ostringstream content;
    // An empty file is a success with an empty string, not an error.
    content << file.rdbuf();
    return content.str();
}

std::expected<ClientSettings, ClusterError> settings_from_kubeconfig(const LoadedKubeconfig& config,
                                                                    const ConfigSources& sources) {
    ClientSettings settings;
    auto server = parse_server_url(config.cluster.server);
    if (!server) return std::unexpected(ClusterError::infer_config(server.error()));
    settings.server = std::move(*server);

    auto ca = pem_from(config.cluster.certificate_authority_data, config.cluster.certificate_authority,
                       "certificate-authority");
    if (!ca) return std::unexpected(ClusterError::infer_config(ca.error()));
    settings.tls.ca_pem = std::move(*ca);
    settings.tls.insecure = config.cluster.insecure_skip_tls_verify;
    settings.tls.server_name = config.cluster.tls_server_name;

    auto certificate = pem_from(config.user.client_certificate_data, config.user.client_certificate,
                                "client-certificate");
    if (!certificate) return std::unexpected(ClusterError::infer_config(certificate.error()));
    auto key = pem_from(config.user.client_key_data, config.user.client_key, "client-key");
    if (!key) return std::unexpected(ClusterError::infer_config(key.error()));
    // The arrow looks through the expected, so has_value asks whether a PEM was given, not whether
    // reading it worked. Both or neither may be present; one alone is refused.
    if (certificate->has_value() != key->has_value()) {
        return std::unexpected(ClusterError::infer_config("client-certificate and client-key must be given together"));
    }
    settings.tls.client_certificate_pem = std::move(*certificate);
    settings.tls.client_key_pem = std::move(*key);

    // The TLS settings must be filled before this call, because the cluster info for an exec
    // plugin is built from their CA.
    auto auth = auth_from(config.user, config.cluster, settings.tls);
    if (!auth) return std::unexpected(auth.error());
    settings.auth = std::move(*auth);

    auto proxy = choose_proxy(config.cluster.proxy_url, settings.server, sources);
    if (!proxy) return std::unexpected(ClusterError::infer_config(proxy.error()));
    settings.proxy = std::move(*proxy);
    return settings;
}

std::expected<ClientSettings, std::string> settings_in_cluster(const ConfigSources& sources) {
    // Both variables are needed, and an empty one counts as missing.
    if (!sources.service_host || sources.service_host->empty() || !sources.service_port ||
        sources.service_port->empty()) {
        return std::unexpected(std::string(
            "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"));
    }
    std::string host = *sources.service_host;
    // A colon in the host means an IPv6 address, which a URL needs in brackets to tell it from the
    // port: ::1 becomes [::1].
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    auto server = parse_server_url("https://" + host + ":" + *sources.service_port);
    if (!server) return std::unexpected(server.error());

    fs::path token_path = sources.service_account_dir / "token";
    // Reading the token here proves that it is readable; the content is dropped and the settings
    // keep its path.
    if (auto token = read_file(token_path, "service account token"); !token) return std::unexpected(token.error());
    // The CA file is required here, whereas a kubeconfig may leave the CA out.
    auto ca = read_file(sources.service_account_dir / "ca.crt", "service account CA");
    if (!ca) return std::unexpected(ca.error());

    ClientSettings settings;
    settings.server = std::move(*server);
    settings.tls.ca_pem = std::move(*ca);
    settings.auth = TokenFile{token_path};
    // There is no kubeconfig on this route and so no proxy-url, which leaves the choice to the
    // proxy variables in the sources.
    auto proxy = choose_proxy(std::nullopt, settings.server, sources);
    if (!proxy) return std::unexpected(proxy.error());
    settings.proxy = std::move(*proxy);
    return settings;
}

}  // namespace cluster::detail

namespace cluster {

ConfigSources ConfigSources::from_process() {
    ConfigSources sources;
    sources.kubeconfig_env = detail::environment_value("KUBECONFIG");
    sources.home = detail::environment_value("HOME");
    sources.service_host = detail::environment_value("KUBERNETES_SERVICE_HOST");
    sources.service_port = detail::environment_value("KUBERNETES_SERVICE_PORT");
    sources.https_proxy = detail::first_set("HTTPS_PROXY", "https_proxy");
    sources.no_proxy = detail::first_set("NO_PROXY", "no_proxy");
    return sources;
}

}  // namespace cluster
