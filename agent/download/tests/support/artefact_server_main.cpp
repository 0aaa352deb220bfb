// nodeos-artefact-server: serves one folder over HTTPS for the agent's end-to-end tests and the
// demo, optionally only to clients with a certificate from a given CA.
//   nodeos-artefact-server --listen 127.0.0.1:0 --root DIR --cert CERT --key KEY [--client-ca CA]
// The first line on standard output is the base URL (https://127.0.0.1:PORT); SIGTERM or SIGINT
// stops it with status 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include "download_testing/artefact_server.hpp"

namespace {

using download::testing::ArtefactServer;
using download::testing::ArtefactServerOptions;

constexpr std::string_view usage =
    "usage: nodeos-artefact-server --listen ADDRESS:PORT --root DIR --cert CERT --key KEY [--client-ca CA]\n";

struct Arguments {
    std::string listen;
    std::string root;
    std::string cert;
    std::string key;
    std::string client_ca;
};

bool parse_arguments(int argc, char** argv, Arguments& arguments) {
    std::map<std::string_view, std::string*> flags{{"--listen", &arguments.listen},
                                                   {"--root", &arguments.root},
                                                   {"--cert", &arguments.cert},
                                                   {"--key", &arguments.key},
                                                   {"--client-ca", &arguments.client_ca}};
    for (int i = 1; i < argc; i += 2) {
        auto flag = flags.find(argv[i]);
        if (flag == flags.end() || i + 1 >= argc) return false;
        *flag->second = argv[i + 1];
    }
    return !arguments.listen.empty() && !arguments.root.empty() && !arguments.cert.empty() && !arguments.key.empty();
}

bool read_file(const std::string& path, std::string& text) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
    return file.good() || file.eof();
}

// "127.0.0.1:0" or "[::1]:8443".
bool split_listen(std::string_view listen, ArtefactServerOptions& options) {
    const auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port(listen.substr(colon + 1));
    char* end = nullptr;
    const unsigned long number = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || number > 65535) return false;
    options.address = std::string(host);
    options.port = static_cast<std::uint16_t>(number);
    return true;
}

// Standard output is a pipe under a test or a script: the line goes out at once, whole.
void print_line(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
    }
}

int fail(const std::string& message) {
    fmt::print(stderr, "nodeos-artefact-server: {}\n", message);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    ArtefactServerOptions options;
    if (!parse_arguments(argc, argv, arguments) || !split_listen(arguments.listen, options)) {
        fmt::print(stderr, "{}", usage);
        return 2;
    }
    if (!read_file(arguments.cert, options.certificate_pem)) return fail("cannot read " + arguments.cert);
    if (!read_file(arguments.key, options.key_pem)) return fail("cannot read " + arguments.key);
    if (!arguments.client_ca.empty() && !read_file(arguments.client_ca, options.client_ca_pem)) {
        return fail("cannot read " + arguments.client_ca);
    }

    // Blocked before the server's thread starts, so that only sigwait below receives them.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

    std::error_code missing;
    if (!std::filesystem::is_directory(arguments.root, missing)) return fail(arguments.root + " is not a folder");

    auto server = ArtefactServer::start(std::move(options));
    if (!server) return fail(server.error());
    (*server)->serve_folder(arguments.root);
    print_line((*server)->url());

    int received = 0;
    sigwait(&stopping, &received);
    server->reset();
    return 0;
}
