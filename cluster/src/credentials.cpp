/*
 * Turns the configured authentication into an Authorization value plus a TLS context, and builds
 * that context from PEM settings. Fixed credentials are returned as they are; token files and exec
 * plugins go through one cache guarded by a mutex, which is released while the file is read or the
 * plugin runs. Every stored credential gets a new generation number, and a caller whose credential
 * was refused passes it back to rejected(), so that the next current() loads a new one.
 */
#include "credentials.hpp"

#include <openssl/ssl.h>

#include "exec_plugin.hpp"

namespace cluster::detail {

namespace {

namespace ssl = boost::asio::ssl;

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

// Strips only trailing newlines, carriage returns and spaces: "abc \r\n" becomes "abc", while
// leading blanks and tabs stay.
std::string trimmed_token(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::optional<std::string> read_token(const std::filesystem::path& path) {
    auto content = read_file(path, "token");
    if (!content) return std::nullopt;
    return trimmed_token(std::move(*content));
}

}  // namespace

std::expected<TlsContextPtr, ClusterError> make_tls_context(const TlsSettings& settings,
                                                            const std::optional<std::string>& certificate_pem,
                                                            const std::optional<std::string>& key_pem) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    boost::system::error_code failed;
    if (settings.insecure) {
        context->set_verify_mode(ssl::verify_none);
    } else {
        context->set_verify_mode(ssl::verify_peer);
        // A configured authority replaces the system trust anchors instead of adding to them; they
        // are loaded only when none is given.
        if (settings.ca_pem) {
            context->add_certificate_authority(boost::asio::buffer(*settings.ca_pem), failed);
            if (failed) return std::unexpected(ClusterError::tls("invalid certificate authority: " + failed.message()));
        } else {
            context->set_default_verify_paths(failed);
            if (failed) return std::unexpected(ClusterError::tls("cannot load system trust anchors: " + failed.message()));
        }
    }
    // Certificate and key are chosen as a pair from one source, so a plugin's certificate is not
    // combined with the key from the settings. If either half is absent, the context presents no
    // client certificate.
    const auto& certificate = certificate_pem ? certificate_pem : settings.client_certificate_pem;
    const auto& key = certificate_pem ? key_pem : settings.client_key_pem;
    if (certificate && key) {
        context->use_certificate_chain(boost::asio::buffer(*certificate), failed);
        if (failed) return std::unexpected(ClusterError::tls("invalid client certificate: " + failed.message()));
        context->use_private_key(boost::asio::buffer(*key), ssl::context::pem, failed);
        if (failed) return std::unexpected(ClusterError::tls("invalid client key: " + failed.message()));
        if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
            return std::unexpected(ClusterError::tls("client key does not match the client certificate"));
        }
    }
    return context;
}

std::expected<std::shared_ptr<CredentialStore>, ClusterError> CredentialStore::create(const ClientSettings& settings,
                                                                                     Clock now) {
    auto base = make_tls_context(settings.tls);
    if (!base) return std::unexpected(base.error());
    std::shared_ptr<CredentialStore> store(new CredentialStore(settings, std::move(*base), std::move(now)));
    // Loading once here makes an unreadable token file or a failing plugin an error of create()
    // rather than of the first request, and leaves the result cached for that request.
    if (auto first = store->current(); !first) return std::unexpected(first.error());
    return store;
}

// Nothing here can be refreshed, so the generation stays 0. An empty result means the credential
// has to be loaded by current().
std::optional<Credential> CredentialStore::fixed_credential(const AuthSettings& auth, const TlsContextPtr& tls) {
    if (const auto* token = std::get_if<StaticToken>(&auth)) return Credential{bearer(token->token), tls, 0};
    if (const auto* basic = std::get_if<BasicAuth>(&auth)) {
        return Credential{"Basic " + encode_base64(basic->username + ":" + basic->password), tls, 0};
    }
    if (std::holds_alternative<NoAuth>(auth)) return Credential{std::nullopt, tls, 0};
    return std::nullopt;
}

std::expected<Credential, ClusterError> CredentialStore::current() {
    if (fixed_) return *fixed_;
    const auto& auth = settings_.auth;
    if (const auto* file = std::get_if<TokenFile>(&auth)) return from_token_file(*file);
    // std::get throws on any other alternative, so fixed_ must be set for every kind except
    // TokenFile and ExecAuth.
    return from_exec(std::get<ExecAuth>(auth));
}

std::expected<Credential, ClusterError> CredentialStore::from_token_file(const TokenFile& source) {
    // Taken before the file is read, so the cached age counts from no later than the read and a
    // token is not held longer than token_file_refresh allows.
    auto now = now_();
    {
        std::lock_guard lock(cached_credential_);
        if (cached_.valid && now - cached_.read_at < token_file_refresh) return cached_.credential;
    }
    auto token = read_token(source.path);
    if (token && !fits_in_a_header(*token)) {
        return std::unexpected(ClusterError::auth("token file " + source.path.string() +
                                                  " holds a character a request header cannot carry"));
    }
    std::lock_guard lock(cached_credential_);
    if (!token) {
        // A rotation in progress can hide the file for a moment; the last token read is still good.
        if (cached_.valid) return cached_.credential;
        // Reached when no token has been read yet, or when rejected() has invalidated the last
        // one.
        return std::unexpected(ClusterError::auth("unable to read token file " + source.path.string()));
    }
    cached_.credential = Credential{bearer(*token), base_tls_, next_generation_++};
    cached_.read_at = now;
    cached_.valid = true;
    return cached_.credential;
}

std::expected<Credential, ClusterError> CredentialStore::from_exec(const ExecAuth& source) {
    {
        std::lock_guard lock(cached_credential_);
        // Plugin expiry is wall-clock time, unlike the token file's age. Without an expiry the
        // credential is kept until it is rejected.
        bool expired = cached_.expiry && std::chrono::system_clock::now() >= *cached_.expiry;
        if (cached_.valid && !expired) return cached_.credential;
    }
    // Runs unlocked, so a slow plugin does not block callers on the mutex. Two callers may run it
    // at once; the later one to store its result wins.
    auto output = run_exec_plugin(source);
    if (!output) return std::unexpected(output.error());
    Credential fresh{std::nullopt, base_tls_, 0};
    if (output->token) fresh.authorization = bearer(*output->token);
    if (output->client_certificate_pem) {
        // A new context is a new pointer, and the pool compares pointers, so idle connections made
        // with the previous certificate are no longer handed out.
        auto context = make_tls_context(settings_.tls, output->client_certificate_pem, output->client_key_pem);
        if (!context) return std::unexpected(ClusterError::auth("exec plugin certificate: " + context.error().display()));
        fresh.tls = std::move(*context);
    }
    std::lock_guard lock(cached_credential_);
    fresh.generation = next_generation_++;
    cached_.credential = fresh;
    cached_.expiry = output->expiry;
    cached_.valid = true;
    return fresh;
}

void CredentialStore::rejected(const Credential& credential) {
    std::lock_guard lock(cached_credential_);
    // Compares generations so that a late refusal cannot discard a newer credential: if a request
    // fails with generation 4 after another caller has stored 5, the cache stays valid.
    if (cached_.credential.generation == credential.generation) cached_.valid = false;
}

}  // namespace cluster::detail
