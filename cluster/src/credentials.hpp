// The client's credential cache: the TLS context to connect with and the Authorization header
// to send. Static credentials are fixed at start-up; a token file is read again once a minute
// (the kubelet rotates service-account tokens); an exec plugin's credential is kept until its
// expiry or until the server rejects it with 401. The cache lock is never held across I/O.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "client_settings.hpp"
#include "cluster/cluster_error.hpp"

namespace cluster::detail {

using TlsContextPtr = std::shared_ptr<boost::asio::ssl::context>;

// A TLS client context from the settings; a client certificate given here replaces the settings' one.
std::expected<TlsContextPtr, ClusterError> make_tls_context(const TlsSettings& settings,
                                                            const std::optional<std::string>& certificate_pem = {},
                                                            const std::optional<std::string>& key_pem = {});

struct Credential {
    std::optional<std::string> authorization;  // the whole header value
    TlsContextPtr tls;
    std::uint64_t generation = 0;  // which cached credential this is, for rejecting it after a 401
};

class CredentialStore {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Builds the TLS context and, for an exec plugin, runs it once: start-up waits for it.
    // `now` decides when a token file is due to be read again.
    static std::expected<std::shared_ptr<CredentialStore>, ClusterError> create(
        const ClientSettings& settings, Clock now = [] { return std::chrono::steady_clock::now(); });

    std::expected<Credential, ClusterError> current();
    // The server answered 401 to a request made with this credential.
    void rejected(const Credential& credential);

    static constexpr std::chrono::seconds token_file_refresh{60};

private:
    CredentialStore(ClientSettings settings, TlsContextPtr base_tls, Clock now)
        : settings_(std::move(settings)),
          base_tls_(std::move(base_tls)),
          now_(std::move(now)),
          fixed_(fixed_credential(settings_.auth, base_tls_)) {}

    // The credential of a static token, basic auth or no auth, which never changes; none for the
    // sources read again while running.
    static std::optional<Credential> fixed_credential(const AuthSettings& auth, const TlsContextPtr& tls);

    std::expected<Credential, ClusterError> from_token_file(const TokenFile& source);
    std::expected<Credential, ClusterError> from_exec(const ExecAuth& source);

    const ClientSettings settings_;
    const TlsContextPtr base_tls_;
    const Clock now_;
    const std::optional<Credential> fixed_;

    struct Cached {
        Credential credential;
        std::chrono::steady_clock::time_point read_at{};
        std::optional<std::chrono::system_clock::time_point> expiry;
        bool valid = false;
    };
    std::mutex cached_credential_;
    Cached cached_;
    std::uint64_t next_generation_ = 1;
};

}  // namespace cluster::detail
