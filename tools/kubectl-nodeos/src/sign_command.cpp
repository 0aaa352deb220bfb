/*
 * Parses the arguments of the sign command and carries it out: load the key, hash the image, sign
 * the digest with the version, write the envelope beside the image. Each step hands back an
 * expected, and run_sign stops at the first error, prints it and returns exit_error. The output is
 * written last, so a failure in an earlier step leaves an existing .sig file as it was.
 * parse_sign_arguments prints nothing itself; its message goes back to the caller.
 */
#include "sign_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "commands.hpp"
#include "signature/signing_key.hpp"

namespace kubectl_nodeos {

namespace {

constexpr std::string_view usage =
    "Sign a node image for the agents that check signatures (nodeos-agent --image-key): hash IMAGE\n"
    "and write IMAGE.sig, a DSSE envelope whose signed statement names VERSION and the image's\n"
    "SHA-256. Publish IMAGE.sig beside the image, at the NodeOS's downloadurl + \".sig\". Signing is\n"
    "local: the cluster is not asked.\n"
    "\n"
    "Usage:\n"
    "  kubectl nodeos sign --key PRIVATE.pem --version VERSION IMAGE\n"
    "\n"
    "Exit status: 0 signed, 1 an error (the key, the image or IMAGE.sig), 2 bad usage.\n"
    "\n"
    "Flags:\n"
    "      --key FILE              the private key: PEM, Ed25519 or ECDSA P-256, not encrypted\n"
    "      --version VERSION       the version the image is for: the NodeOS's osversion\n"
    "  -h, --help                  this text\n";

// "--flag value" or "--flag=value"; none when `arguments[index]` is another argument.
std::expected<std::optional<std::string>, std::string> value_of(std::string_view flag,
                                                                 std::span<const std::string_view> arguments,
                                                                 std::size_t& index) {
    // Three results are possible: an error (flag without a value), a value, or an empty optional
    // when the argument is not this flag. `index` moves only for the two-argument form, so that
    // the caller's loop then steps past the value.
    const std::string_view argument = arguments[index];
    if (argument == flag) {
        if (index + 1 >= arguments.size()) return std::unexpected(fmt::format("flag needs an argument: {}", flag));
        // The next argument is taken as it stands, even when it starts with '-'.
        return std::string(arguments[++index]);
    }
    // The '=' must follow the flag directly. For "--key=a.pem" position 5 is '=' and the value
    // starts at 6; "--keyfile" has 'f' there and does not match. "--key=" gives an empty value,
    // which parse_sign_arguments turns down at its end.
    if (argument.starts_with(flag) && argument.size() > flag.size() && argument[flag.size()] == '=') {
        return std::string(argument.substr(flag.size() + 1));
    }
    return std::optional<std::string>{};
}

// Owns an open descriptor and closes it on every way out of the scope. Copying is deleted because
// two owners would close the same number twice. The descriptor must be valid, so hash_file tests
// it first.
class OpenFile {
public:
    explicit OpenFile(int descriptor) : descriptor_(descriptor) {}
    ~OpenFile() { ::close(descriptor_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

// Has to be called right after the failing call, before anything else can change errno.
std::string errno_text() { return std::strerror(errno); }

// The image read once, in large blocks; it may be many GiB.
std::expected<signature::Digest, std::string> hash_file(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::unexpected(fmt::format("cannot read {}: {}", path, errno_text()));
    const OpenFile image(descriptor);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // A failure here or at the final step comes from the crypto library, not from the user's file,
    // so it aborts instead of returning a message.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) std::abort();
    // One block of 1 MiB (1 << 20 = 1048576 bytes), left uninitialised and reused; only the `got`
    // bytes that a read filled are hashed.
    const auto block = std::make_unique_for_overwrite<char[]>(1 << 20);
    for (;;) {
        const ssize_t got = ::read(image.get(), block.get(), 1 << 20);
        // A read interrupted by a signal has taken nothing, so it is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(fmt::format("cannot read {}: {}", path, errno_text()));
        // Zero means end of file. An empty image gets here on the first read and yields the digest
        // of no bytes.
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), block.get(), static_cast<std::size_t>(got));
    }
    signature::Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) std::abort();
    return digest;
}

// Written beside the target and renamed over it, so a reader never sees half an envelope.
std::expected<void, std::string> write_whole(const std::string& path, const std::string& text) {
    // mkstemp needs the six X at the end and replaces them in place, so `temporary` holds the real
    // name afterwards. Being in the target's directory keeps the rename within one file system,
    // where it is atomic.
    std::string temporary = path + ".XXXXXX";
    const int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0) return std::unexpected(fmt::format("cannot write {}: {}", path, errno_text()));
    // mkstemp creates the file readable by its owner alone; fchmod sets 0644 exactly, whatever the
    // umask.
    bool written = ::fchmod(descriptor, 0644) == 0;
    // write may take less than it is given: of 1000 bytes it may accept 600, and the next round
    // offers the remaining 400. An error or a zero result clears `written` and ends the loop.
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t wrote = ::write(descriptor, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        written = wrote > 0;
        if (written) done += static_cast<std::size_t>(wrote);
    }
    // The data is flushed to disk before the rename, so that a crash cannot leave the final name
    // on incomplete content.
    written = written && ::fsync(descriptor) == 0;
    // Saved before close, which may change errno.
    const std::string failure = errno_text();
    ::close(descriptor);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // With `written` true it was the rename that failed and errno is its own; otherwise the
        // saved text applies. Either way it is read before unlink can overwrite it.
        const std::string reason = written ? errno_text() : failure;
        ::unlink(temporary.c_str());
        return std::unexpected(fmt::format("cannot write {}: {}", path, reason));
    }
    return {};
}

}  // namespace

std::string_view sign_usage() { return usage; }

std::expected<SignRequest, std::string> parse_sign_arguments(std::span<const std::string_view> arguments) {
    SignRequest request;
    std::optional<std::string> key;
    std::optional<std::string> version;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string_view argument = arguments[index];
        if (argument == "-h" || argument == "--help") {
            // Help ends parsing at once, with the other fields possibly empty, so callers must
            // look at `help` before using them.
            request.help = true;
            return request;
        }
        // A lone "-" is not a flag and is taken as the image name.
        if (argument.size() > 1 && argument.front() == '-') {
            auto key_value = value_of("--key", arguments, index);
            if (!key_value) return std::unexpected(key_value.error());
            // --version is tried only if --key did not match: value_of may already have moved
            // `index` onto the key's value, which must not be read as a flag.
            auto version_value = *key_value ? std::optional<std::string>{} : value_of("--version", arguments, index);
            if (!version_value) return std::unexpected(version_value.error());
            if (*key_value) {
                // A repeated flag replaces the earlier value, so the last one counts.
                key = std::move(**key_value);
            } else if (*version_value) {
                version = std::move(**version_value);
            } else {
                return std::unexpected(fmt::format("unknown flag: {}", argument));
            }
            continue;
        }
        if (!request.image.empty()) {
            return std::unexpected(fmt::format("unexpected argument \"{}\": sign takes one IMAGE", argument));
        }
        request.image = std::string(argument);
    }
    // Checked after the loop because flags and IMAGE may come in any order. An empty value counts
    // as missing.
    if (!key || key->empty()) return std::unexpected("sign needs --key PRIVATE.pem");
    if (!version || version->empty()) return std::unexpected("sign needs --version VERSION");
    if (request.image.empty()) return std::unexpected("sign needs the IMAGE file to sign");
    request.key_file = std::move(*key);
    request.version = std::move(*version);
    return request;
}

int run_sign(const SignRequest& request) {
    // The key comes first, so a bad one is reported before a large image is read.
    auto key = signature::SigningKey::load(request.key_file);
    if (!key) {
        print_error(key.error());
        return exit_error;
    }
    auto digest = hash_file(request.image);
    if (!digest) {
        print_error(digest.error());
        return exit_error;
    }
    auto envelope = signature::sign_image_payload(*key, {request.version, *digest});
    if (!envelope) {
        print_error(envelope.error());
        return exit_error;
    }
    const std::string output = request.image + ".sig";
    if (auto written = write_whole(output, *envelope); !written) {
        print_error(written.error());
        return exit_error;
    }
    print(fmt::format("signed {} for version {} (sha256 {}) with {} key {}\nwrote {}\n", request.image,
                      request.version, signature::lowercase_hex(*digest), signature::algorithm_name(key->algorithm()),
                      key->id(), output));
    return exit_ok;
}

}  // namespace kubectl_nodeos
