// bench_agent_download [MiB]: serves a file of MiB mebibytes (default 1024) over TLS on 127.0.0.1
// and times download_image against curl on the same file in the same run, alternating the two,
// from two servers:
// - the artefact server, started as a child process: download_image against `curl -o FILE`
//   followed by `sha256sum FILE`;
// - `openssl s_server -WWW` with a client certificate required, a server nobody here wrote: it
//   answers HTTP/1.0 without Content-Length or Range, so it measures throughput only. Here
//   download_image (which verifies as it goes) is held against curl alone.
// The download runs in this process, so VmHWM here, reset just before it, is the downloader's
// peak resident memory.
#include <fcntl.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "bench_support.hpp"
#include "download/checksum.hpp"
#include "download/image_download.hpp"
#include "download_testing/test_pki.hpp"

// POSIX leaves this declaration to the program; spawn passes it on, so the children see the same
// PATH as this process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Wall time and processor time of one transfer. The processor time sums the work of several
// threads or processes, so it can exceed the wall time.
struct Measure {
    double seconds = 0;
    double cpu_seconds = 0;
};

// Measured on the steady clock, so a correction of the system time during a transfer does not
// distort the result.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User plus system time so far, so a caller takes the difference of two calls. With
// RUSAGE_CHILDREN the kernel counts only children that have been waited for. For example 1 s and
// 700000 us of user time with 0 s and 600000 us of system time give 2.3.
double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The temporary stream is closed at the end of the statement, so the text has reached the file
// before the caller starts a process that reads it.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Bytes that do not compress, hashed as they are written, and synced so that writing them back
// does not slow the first round.
download::Sha256Digest make_file(const fs::path& path, std::size_t mebibytes) {
    // One MiB as 131072 words of 8 bytes, filled anew for each MiB of the file.
    std::vector<std::uint64_t> block(1024 * 1024 / sizeof(std::uint64_t));
    const std::size_t block_bytes = block.size() * sizeof(std::uint64_t);
    // The state must not be zero, because the shifts and xors below would then yield nothing but
    // zeros. A fixed start gives the same bytes for the same size in each run.
    std::uint64_t state = 0x2545f4914f6cdd1dULL;
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
    for (std::size_t i = 0; i < mebibytes; ++i) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const auto* bytes = reinterpret_cast<const char*>(block.data());
        // A short write ends the program, since the digest would no longer describe the file. A
        // failed open ends here as well: writing to descriptor -1 fails.
        if (::write(file, bytes, block_bytes) != static_cast<ssize_t>(block_bytes)) std::abort();
        EVP_DigestUpdate(digest, bytes, block_bytes);
    }
    ::fsync(file);
    ::close(file);
    download::Sha256Digest result{};
    EVP_DigestFinal_ex(digest, result.data(), nullptr);
    EVP_MD_CTX_free(digest);
    return result;
}

// Takes the field with its colon, as /proc writes it. strtol skips the blanks and stops at the
// unit, so "VmHWM:    5120 kB" gives 5120. No matching line gives nullopt.
std::optional<long> status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::strtol(line.c_str() + std::string_view(field).size(), nullptr, 10);
    }
    return std::nullopt;
}

// Writing 5 to clear_refs resets the peak to the current resident size (Linux 4.0 and later).
void reset_peak_memory() { write_text("/proc/self/clear_refs", "5"); }

// Starts a program found through PATH and returns its pid, or -1 on failure. The caller has to
// reap the child with wait_for. A stdout_to of 0 or more becomes the child's standard output.
pid_t spawn(const std::vector<std::string>& arguments, int stdout_to = -1) {
    std::vector<char*> argv;
    // The pointers refer into `arguments`, which must outlive the call. posix_spawnp takes
    // non-const pointers but does not change the strings.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_to >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_to, STDOUT_FILENO);
    pid_t child = -1;
    // The error comes back as the return value, and the pid is unspecified after a failure, so it
    // is set back to -1 for the callers' checks.
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) child = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// Blocks until the child ends and folds both kinds of ending into one number, as a shell does:
// exit code 3 gives 3, death by SIGTERM (15) gives 143.
int wait_for(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The two fields fail separately: pid stays -1 when nothing was started, url stays empty when the
// server never became reachable. Callers test url for readiness, while stop tests pid, so a server
// that started but never got ready is still ended.
struct Server {
    pid_t pid = -1;
    std::string url;
};

// Starts the server on port 0, which lets the kernel choose a free port, and learns the URL from
// the first line the server prints. The read blocks until that line is complete or the output is
// closed.
Server start_server(const fs::path& folder) {
    // The server program is looked up beside this executable, whatever the working folder is.
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "nodeos-artefact-server";
    int out[2];
    if (pipe(out) != 0) return {};
    Server server;
    server.pid = spawn({program.string(), "--listen", "127.0.0.1:0", "--root", (folder / "www").string(), "--cert",
                        (folder / "server.pem").string(), "--key", (folder / "server-key.pem").string()},
                       out[1]);
    // The parent's copy of the write end has to go before the loop reads. With it open, a server
    // that exits without printing would never cause an end of file, and the read would block for
    // ever.
    close(out[1]);
    char c = 0;
    while (server.pid > 0 && read(out[0], &c, 1) == 1 && c != '\n') server.url.push_back(c);
    close(out[0]);
    return server;
}

// A server to download from; with `client_certificate` the test PKI's client certificate is shown.
struct Source {
    std::string name;
    std::string url;
    bool client_certificate = false;
    bool curl_hashes = true;  // the curl side runs sha256sum after the transfer, inside the time
};

// Runs one download to its end on an I/O context of its own and returns its times, or prints the
// reason and returns nullopt.
std::optional<Measure> run_ours(const Source& source, const fs::path& folder, const download::Sha256Digest& expected) {
    const auto& pki = download::testing::TestPki::shared();
    download::DownloadRequest request;
    request.url = source.url;
    request.tls.ca_pem = pki.ca.certificate;
    if (source.client_certificate) {
        request.tls.client_cert_pem = pki.client.certificate;
        request.tls.client_key_pem = pki.client.key;
    }
    request.expected = expected;
    request.destination = folder / "ours.img";
    // The lowest setting: the first try that brings the file no further ends the download, so
    // repeated tries do not stretch the measured time.
    request.attempts = 1;
    boost::asio::io_context io;
    std::optional<std::expected<void, download::DownloadFailure>> result;
    // RUSAGE_SELF covers all threads of this process, so the thread on which download_image writes
    // and hashes is included.
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    boost::asio::co_spawn(io, download::download_image(std::move(request)),
                          [&](std::exception_ptr, std::expected<void, download::DownloadFailure> outcome) {
                              result = std::move(outcome);
                          });
    // Returns once the coroutine has finished and no work is left. Only this thread runs the
    // context, as download_image requires.
    io.run();
    // Both readings are taken before the file is removed, so the deletion is not part of the
    // result.
    Measure measure{seconds_since(start), cpu_seconds(RUSAGE_SELF) - cpu_before};
    // The next round must start without this file; download_image would otherwise remove it first,
    // within the measured time.
    fs::remove(folder / "ours.img");
    if (!result || !*result) {
        fmt::print(stderr, "download failed: {}\n", result ? (*result).error().message : "no result");
        return std::nullopt;
    }
    return measure;
}

// Runs the text in a shell and waits for it. If the shell cannot be started the result is 127, the
// code a shell gives for a command it cannot find.
int run_script(const std::string& script) {
    const pid_t child = spawn({"/bin/sh", "-c", script});
    return child > 0 ? wait_for(child) : 127;
}

// sha256sum prints the digest, blanks and the file name; the extraction stops at the first blank.
// A missing file gives an empty text, which equals no digest.
std::string read_sum(const fs::path& sums) {
    std::ifstream sum_file(sums);
    std::string sum;
    sum_file >> sum;
    return sum;
}

// The counterpart of run_ours, with curl in a shell. The time therefore includes starting the
// shell and the tools. The single quotes keep each path and the URL one word for the shell.
std::optional<Measure> run_curl(const Source& source, const fs::path& folder, const download::Sha256Digest& expected) {
    const fs::path file = folder / "curl.img";
    const fs::path sums = folder / "curl.sha256";
    std::string curl = fmt::format("curl -s --cacert '{}' -o '{}'", (folder / "ca.pem").string(), file.string());
    if (source.client_certificate) {
        curl += fmt::format(" --cert '{}' --key '{}'", (folder / "client.pem").string(),
                            (folder / "client-key.pem").string());
    }
    curl += fmt::format(" '{}'", source.url);
    const std::string hash = fmt::format("sha256sum '{}' > '{}'", file.string(), sums.string());
    // The tools count here once the shell has waited for them and run_script for the shell. The
    // server is a child too, but it is still running and not yet reaped, so its work stays out.
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    // With "&&" a failed curl skips the hash, and the status is curl's own.
    int status = run_script(source.curl_hashes ? curl + " && " + hash : curl);
    Measure measure{seconds_since(start), cpu_seconds(RUSAGE_CHILDREN) - cpu_before};
    // Without the hash in the time, the file is still checked, after the clock stopped.
    if (status == 0 && !source.curl_hashes) status = run_script(hash);
    // After a failed transfer this may read the sum of an earlier round, which is why the check
    // below looks at the status as well.
    const std::string sum = read_sum(sums);
    fs::remove(file);
    // Without -f curl exits with 0 even for an HTTP error answer, so only the sum shows that the
    // file itself arrived.
    if (status != 0 || sum != download::hex_text(expected)) {
        fmt::print(stderr, "curl failed on {} (status {}, sum {})\n", source.name, status, sum);
        return std::nullopt;
    }
    return measure;
}

// Takes names separated by blanks, left unquoted in the loop so that the shell splits them. The
// first missing tool makes the script exit with 1.
bool tools_present(std::string_view tools) {
    return run_script(fmt::format("for t in {}; do command -v $t >/dev/null || exit 1; done", tools)) == 0;
}

// The rate is size over wall time: 1024 MiB in 2 s prints 512.0 MiB/s.
void print_measure(std::string_view who, const Measure& measure, std::size_t mebibytes) {
    fmt::print("  {:<22} {:7.3f} s  {:7.1f} MiB/s  cpu {:6.3f} s\n", who, measure.seconds,
               static_cast<double>(mebibytes) / measure.seconds, measure.cpu_seconds);
}

// A port that was free a moment ago, for a server that cannot report the one it took.
std::uint16_t free_port() {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 from the initialisation, which makes bind choose a free one; getsockname
    // then tells which. If either call fails, the function returns 0.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(probe);
    return port;
}

// Makes a real TCP connection and closes it at once, so the server sees a client that leaves
// before the TLS handshake.
bool accepts_connections(std::uint16_t port) {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return connected;
}

// `openssl s_server -WWW` serves the files below its working folder; -Verify 1 requires a client
// certificate from the CA.
Server start_openssl_server(const fs::path& folder) {
    Server server;
    const std::uint16_t port = free_port();
    if (port == 0) return server;
    // exec replaces the shell with openssl, so the pid from spawn is that of openssl and the
    // SIGTERM from stop reaches it directly.
    const std::string script = fmt::format(
        "cd '{}' && exec openssl s_server -WWW -quiet -accept 127.0.0.1:{} -cert '{}' -key '{}' -CAfile '{}' "
        "-Verify 1 >/dev/null 2>&1",
        (folder / "www").string(), port, (folder / "server.pem").string(), (folder / "server-key.pem").string(),
        (folder / "ca.pem").string());
    server.pid = spawn({"/bin/sh", "-c", script});
    // Polls up to 100 times with pauses of 50 ms, about 5 s in all. After that the URL stays
    // empty, but the pid is returned so that the caller can still stop the process.
    for (int wait = 0; server.pid > 0 && wait < 100; ++wait) {
        if (accepts_connections(port)) {
            server.url = fmt::format("https://127.0.0.1:{}", port);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return server;
}

// The guard matters because kill gives 0 and -1 a wider meaning: the whole process group, or every
// process it may signal. Waiting also adds the server's processor time to RUSAGE_CHILDREN, which
// must happen outside a measured run.
void stop(const Server& server) {
    if (server.pid <= 0) return;
    kill(server.pid, SIGTERM);
    wait_for(server.pid);
}

// Alternates download_image and curl for `rounds` rounds; false when either failed.
bool compare(const Source& source, const fs::path& folder, const download::Sha256Digest& expected,
             std::size_t mebibytes, int rounds, bool with_curl) {
    const std::string theirs_name = source.curl_hashes ? "curl + sha256sum" : "curl alone";
    fmt::print("download and verify {} MiB over TLS from {} ({}; {} rounds)\n", mebibytes, source.url, source.name,
               rounds);
    // The fastest round stands for each side, as the one least disturbed by other load. best_curl
    // stays empty when curl is not run, and the ratio is then left out.
    std::optional<Measure> best_ours, best_curl;
    long peak_kib = 0;
    long before_kib = 0;
    for (int round = 0; round < rounds; ++round) {
        // Reset before each download, since the peak otherwise only grows. The figures printed at
        // the end are the largest over the rounds.
        reset_peak_memory();
        before_kib = std::max(before_kib, status_kib("VmRSS:").value_or(0));
        const auto ours = run_ours(source, folder, expected);
        peak_kib = std::max(peak_kib, status_kib("VmHWM:").value_or(0));
        if (!ours) return false;
        print_measure("download_image", *ours, mebibytes);
        if (!best_ours || ours->seconds < best_ours->seconds) best_ours = ours;
        if (!with_curl) continue;
        const auto theirs = run_curl(source, folder, expected);
        if (!theirs) return false;
        print_measure(theirs_name, *theirs, mebibytes);
        if (!best_curl || theirs->seconds < best_curl->seconds) best_curl = theirs;
    }
    fmt::print("  peak resident memory of the downloader (VmHWM): {:.1f} MiB ({} KiB; {} KiB resident before it)\n",
               static_cast<double>(peak_kib) / 1024.0, peak_kib, before_kib);
    if (best_curl) {
        // Below 1 download_image was faster: 2.0 s against 2.5 s gives 0.80.
        const double ratio = best_ours->seconds / best_curl->seconds;
        fmt::print("  best times: download_image {:.3f} s, {} {:.3f} s; ratio {:.2f}\n", best_ours->seconds,
                   theirs_name, best_curl->seconds, ratio);
    }
    return true;
}

}  // namespace

// Exits with 0 on success or skipped comparisons, 1 when a server or a transfer failed, and 2 for
// an unusable size.
int main(int argc, char** argv) {
    const bool smoke = bench::smoke_run();
    // strtoul gives 0 for text that does not start with a number, so such an argument ends in the
    // usage message, like an explicit 0.
    const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : (smoke ? 16 : 1024);
    const int rounds = smoke ? 1 : 3;
    if (mebibytes == 0) {
        fmt::print(stderr, "usage: bench_agent_download [MiB]\n");
        return 2;
    }
    // The pid in the name keeps runs at the same time apart.
    const fs::path folder = fs::temp_directory_path() / fmt::format("nodeos-bench-download-{}", getpid());
    fs::create_directories(folder / "www");
    // Narrowed to the owner before the private keys are written into it.
    fs::permissions(folder, fs::perms::owner_all);
    const auto& pki = download::testing::TestPki::shared();
    write_text(folder / "ca.pem", pki.ca.certificate);
    write_text(folder / "server.pem", pki.server.certificate);
    write_text(folder / "server-key.pem", pki.server.key);
    write_text(folder / "client.pem", pki.client.certificate);
    write_text(folder / "client-key.pem", pki.client.key);
    // Only this file lies in www, the folder both servers serve; the keys are one level above.
    const auto expected = make_file(folder / "www" / "image.raw", mebibytes);
    const bool with_curl = tools_present("curl sha256sum");
    if (!with_curl) fmt::print("curl or sha256sum is missing: the comparisons are skipped\n");

    bool failed = false;
    const Server ours = start_server(folder);
    if (ours.url.empty()) {
        fmt::print(stderr, "the artefact server did not start\n");
        failed = true;
    } else {
        failed = !compare({"the artefact server", ours.url + "/image.raw"}, folder, expected, mebibytes, rounds,
                          with_curl);
    }
    stop(ours);

    // The second comparison runs only if the first went through, so one failure ends the
    // benchmark.
    if (!failed && tools_present("openssl")) {
        const Server openssl = start_openssl_server(folder);
        if (openssl.url.empty()) {
            fmt::print(stderr, "openssl s_server did not start\n");
            failed = true;
        } else {
            fmt::print("\n");
            // The two flags ask for the client certificate and leave the hash out of curl's time.
            failed = !compare({"openssl s_server -WWW, client certificate required", openssl.url + "/image.raw", true,
                               false},
                              folder, expected, mebibytes, rounds, with_curl);
        }
        stop(openssl);
    } else if (!failed) {
        fmt::print("openssl is missing: the run against openssl s_server is skipped\n");
    }
    // Removed last, after both servers have been stopped, because they serve from this folder.
    fs::remove_all(folder);
    return failed ? 1 : 0;
}
