/*
 * Supplies the TLS material and bearer token for a server run, read back from a JSON file below
 * the state folder or generated anew. load_or_make_identity chooses: an existing file goes through
 * read_identity and is rewritten only when a different token is passed; otherwise new material is
 * generated and, given a state folder, written before it is returned. pair_json and pair_from are
 * the two ends of one format, so their member names must change together. Failures come back as
 * text, and a damaged file is reported, not replaced.
 */
#include "server_identity.hpp"

#include "json_member.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testcluster {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::string random_token() {
    unsigned char bytes[24];
    RAND_bytes(bytes, sizeof bytes);
    std::string token;
    // Two digits per byte, zero-padded, make 48 characters from 24 bytes: a byte of 10 becomes
    // "0a", not "a".
    for (unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
    return token;
}

json::object pair_json(const KeyPair& pair) {
    return json::object{{"certificate", pair.certificate_pem}, {"key", pair.key_pem}};
}

// An empty certificate or key counts as an absent pair, so the caller has a single condition to
// test.
std::optional<KeyPair> pair_from(const json::object& identity, std::string_view name) {
    const json::value* pair = identity.if_contains(name);
    if (!pair || !pair->is_object()) return std::nullopt;
    KeyPair read{string_member(pair->as_object(), "certificate"), string_member(pair->as_object(), "key")};
    if (read.certificate_pem.empty() || read.key_pem.empty()) return std::nullopt;
    return read;
}

std::expected<ServerIdentity, std::string> read_identity(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    // A file that cannot be opened leaves the text empty, which then fails to parse and is
    // reported as not being a JSON object.
    text << in.rdbuf();
    boost::system::error_code error;
    json::value document = json::parse(text.str(), error);
    if (error || !document.is_object()) return std::unexpected(fmt::format("{}: not a JSON object", file.string()));
    const json::object& identity = document.as_object();
    auto ca = pair_from(identity, "ca");
    auto server = pair_from(identity, "server");
    auto client = pair_from(identity, "client");
    std::string token = string_member(identity, "token");
    // All or nothing: mixing kept pairs with new ones would break the link between the CA and the
    // certificates.
    if (!ca || !server || !client || token.empty())
        return std::unexpected(fmt::format("{}: incomplete identity", file.string()));
    return ServerIdentity{TlsMaterial{*ca, *server, *client}, token};
}

std::expected<void, std::string> write_identity(const fs::path& file, const ServerIdentity& identity) {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    // The error code is tested because create_directories also returns false when the folder
    // already exists.
    if (error) return std::unexpected(fmt::format("cannot create {}: {}", file.parent_path().string(), error.message()));
    json::object document{{"token", identity.token},
                          {"ca", pair_json(identity.tls.ca)},
                          {"server", pair_json(identity.tls.server)},
                          {"client", pair_json(identity.tls.client)}};
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << json::serialize(document) << '\n';
    // Flushing brings out errors of buffered writes, and a failed open shows here too.
    if (!out.flush()) return std::unexpected(fmt::format("cannot write {}", file.string()));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, error);
    return {};
}

}  // namespace

std::expected<ServerIdentity, std::string> load_or_make_identity(const std::optional<std::string>& state_folder,
                                                                 const std::optional<std::string>& token) {
    std::optional<fs::path> file;
    if (state_folder) file = fs::path(*state_folder) / "server" / "identity.json";
    std::error_code error;
    if (file && fs::exists(*file, error)) {
        auto kept = read_identity(*file);
        if (!kept) return kept;
        if (!token || *token == kept->token) return kept;
        // Only the token changes; the certificates stay, so clients that already trust the CA
        // still can.
        kept->token = *token;
        auto written = write_identity(*file, *kept);
        if (!written) return std::unexpected(written.error());
        return kept;
    }
    auto tls = generate_tls_material();
    if (!tls) return std::unexpected(tls.error());
    ServerIdentity made{std::move(*tls), token.value_or(random_token())};
    if (file) {
        auto written = write_identity(*file, made);
        if (!written) return std::unexpected(written.error());
    }
    return made;
}

}  // namespace testcluster
