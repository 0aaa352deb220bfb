// Fuzz target: loading a kubeconfig. The input holds up to three files, separated by a line
// "--8<--"; they are written to a private temporary folder and named in KUBECONFIG together with
// a missing one, then merged, resolved and turned into client settings (the base64 data decoded,
// the server and proxy URLs parsed). Hermetic: no credential plugin runs, and the files a
// configuration names are read only when they lie inside the temporary folder.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_settings.hpp"
#include "cluster/config_sources.hpp"
#include "kubeconfig.hpp"
#include "properties.hpp"
#include "yaml_secrets.hpp"

namespace {

namespace fs = std::filesystem;
using cluster::detail::LoadedKubeconfig;

// Both line feeds belong to the separator, so a marker at the very start of the input does not
// split it, and the file before a marker loses its last line feed.
constexpr std::string_view file_separator = "\n--8<--\n";
// The size of this array caps how many files an input is split into and written as.
constexpr std::array<std::string_view, 3> file_names = {"first", "second", "third"};

// Made once per process and removed, with what the runs left in it, when the process exits.
class PrivateFolder {
public:
    PrivateFolder() {
        std::string pattern = (fs::temp_directory_path() / "kubeconfig-fuzz-XXXXXX").string();
        // mkdtemp puts the chosen name in place of the X's in this very buffer, so the pattern is
        // the folder's real path only after the call.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~PrivateFolder() {
        std::error_code ignored;
        // The overload with an error code keeps a failed removal from throwing out of a
        // destructor.
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, perhaps while the other object still uses
    // it.
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

const fs::path& private_folder() {
    static const PrivateFolder folder;
    return folder.path();
}

// Gives one to three views into the input, which must outlive them. "a\n--8<--\nb" gives "a" and
// "b", and an empty input gives one empty file.
std::vector<std::string_view> split_files(std::string_view input) {
    std::vector<std::string_view> files;
    // The + 1 keeps room for the remainder pushed after the loop, so any further separators stay
    // inside the third file as plain text.
    while (files.size() + 1 < file_names.size()) {
        const auto cut = input.find(file_separator);
        if (cut == std::string_view::npos) break;
        files.push_back(input.substr(0, cut));
        input.remove_prefix(cut + file_separator.size());
    }
    files.push_back(input);
    return files;
}

// Writes the files of this input; those it does not have are removed, so they count as missing.
cluster::ConfigSources write_files(const std::vector<std::string_view>& files) {
    const fs::path& folder = private_folder();
    std::string list;
    for (std::size_t i = 0; i < file_names.size(); ++i) {
        const fs::path path = folder / file_names[i];
        std::error_code ignored;
        // The folder is shared by all runs, so a file left by an earlier input would otherwise be
        // loaded with this one.
        fs::remove(path, ignored);
        // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
        // before anything loads them.
        if (i < files.size()) std::ofstream(path, std::ios::binary) << files[i];
        // With F for the folder the list becomes "F/first:F/missing::F/second:F/third:", which
        // also holds an empty entry in the middle and one at the end.
        list += path.string() + (i == 0 ? ":" + (folder / "missing").string() + "::" : ":");
    }
    cluster::ConfigSources sources;
    sources.kubeconfig_env = list;
    sources.service_account_dir = folder / "serviceaccount";
    // The proxy settings are fixed here rather than taken from the process environment, so an
    // input meets the same ones on every machine.
    sources.https_proxy = "http://proxy.example:3128";
    sources.no_proxy = "localhost,.internal.example,10.0.0.0/8,[fd00::1]:6443";
    return sources;
}

bool inside_private_folder(const std::optional<fs::path>& path) {
    // An absent path names no file to read, so it passes.
    if (!path) return true;
    // Folds ".." as text, so "F/../other" no longer begins with the folder when it is compared.
    const fs::path normal = path->lexically_normal();
    const fs::path& folder = private_folder();
    // Compares whole path components, so a sibling folder whose name merely begins with this one's
    // name does not match, as it would with a string prefix.
    return std::mismatch(folder.begin(), folder.end(), normal.begin(), normal.end()).first == folder.end();
}

// Must hold before settings_from_kubeconfig is called, since that step may read the files named
// here.
bool names_only_private_files(const LoadedKubeconfig& config) {
    return inside_private_folder(config.cluster.certificate_authority) &&
           inside_private_folder(config.user.token_file) &&
           inside_private_folder(config.user.client_certificate) && inside_private_folder(config.user.client_key);
}

void require_absolute(const std::optional<fs::path>& path) {
    fuzz::require(!path || path->is_absolute(), "a path of a loaded kubeconfig is absolute", path ? path->string() : "");
}

// The quotes keep a value spelt none apart from an absent one.
std::string text(const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "none"; }
std::string text(const std::optional<fs::path>& value) { return value ? value->string() : "none"; }

// Two loads are compared through this text alone, so a field left out of it is not covered by the
// determinism check.
std::string summary(const LoadedKubeconfig& config) {
    const auto& cluster = config.cluster;
    const auto& user = config.user;
    std::string out = config.context + "|" + cluster.server + "|" + text(cluster.certificate_authority) + "|" +
                      text(cluster.certificate_authority_data) + "|" + std::to_string(cluster.insecure_skip_tls_verify) +
                      "|" + text(cluster.tls_server_name) + "|" + text(cluster.proxy_url) + "|" + text(user.token) +
                      "|" + text(user.token_file) + "|" + text(user.client_certificate) + "|" +
                      text(user.client_certificate_data) + "|" + text(user.client_key) + "|" +
                      text(user.client_key_data) + "|" + text(user.username) + "|" + text(user.password);
    if (user.exec) {
        out += "|exec " + user.exec->api_version + " " + user.exec->command + " " + text(user.exec->install_hint);
        for (const auto& arg : user.exec->args) out += " " + arg;
        for (const auto& [name, value] : user.exec->env) out += " " + name + "=" + value;
    }
    return out;
}

// Decoding what was encoded gives the bytes back.
void check_base64(const std::optional<std::string>& data) {
    if (!data) return;
    const auto decoded = cluster::detail::decode_base64(*data);
    // Data that does not decode is a legitimate input, not a broken property.
    if (!decoded) return;
    const auto again = cluster::detail::decode_base64(cluster::detail::encode_base64(*decoded));
    // Compares the decoded bytes, not the texts, so a decoder that accepts several spellings of
    // the same bytes still passes.
    fuzz::require(again && *again == *decoded, "base64 data decodes back to what was encoded", *data);
}

// Every text the loading makes when something is wrong: the loader's reason, or the settings'
// error texts.
std::string error_texts(const cluster::ConfigSources& sources) {
    // Loads again from disk, so write_files must have run just before for the input in question.
    const auto loaded = cluster::detail::load_kubeconfig(sources);
    if (!loaded) return loaded.error();
    if (!names_only_private_files(*loaded)) return {};
    const auto settings = cluster::detail::settings_from_kubeconfig(*loaded, sources);
    // Success gives an empty text, in which no secret can be found.
    return settings ? std::string() : settings.error().display() + "\n" + settings.error().debug();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto files = split_files(input);
    const auto sources = write_files(files);

    const auto loaded = cluster::detail::load_kubeconfig(sources);
    const auto again = cluster::detail::load_kubeconfig(sources);
    // The comparison of has_value comes first, so again is known to be in the same state as loaded
    // when its value or error is read.
    fuzz::require(loaded.has_value() == again.has_value() &&
                      (loaded ? summary(*loaded) == summary(*again) : loaded.error() == again.error()),
                  "loading is deterministic", loaded ? summary(*loaded) : loaded.error());
    if (loaded) {
        require_absolute(loaded->cluster.certificate_authority);
        require_absolute(loaded->user.token_file);
        require_absolute(loaded->user.client_certificate);
        require_absolute(loaded->user.client_key);
        check_base64(loaded->cluster.certificate_authority_data);
        check_base64(loaded->user.client_certificate_data);
        check_base64(loaded->user.client_key_data);
    } else {
        fuzz::require(!loaded.error().empty(), "a failed loading says why");
    }

    for (std::size_t i = 0; i < files.size(); ++i) {
        // The offsets count from the start of this one file, so the check below is given the same
        // file and not the whole input.
        const auto secrets = fuzz::kubeconfig_secrets(files[i]);
        fuzz::require_no_secret(files[i], secrets, [&](std::string_view file) {
            // Starts from a fresh copy each time, so only file i differs from the input, and
            // write_files then rewrites the whole set.
            auto changed = files;
            changed[i] = file;
            return error_texts(write_files(changed));
        });
    }
    return 0;
}
