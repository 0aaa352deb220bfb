#include "download/image_download.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "download/checksum.hpp"
#include "download_test_support.hpp"
#include "download_testing/artefact_server.hpp"
#include "download_testing/test_pki.hpp"

namespace download {
namespace {

using namespace download::testing;
using Kind = DownloadFailure::Kind;

// Larger than the download's buffer several times over, and not a multiple of it.
const std::string& image() {
    static const std::string bytes = made_up_bytes(3 * 1024 * 1024 + 123);
    return bytes;
}

std::unique_ptr<ArtefactServer> start_server(const PemPair& identity, bool require_client_certificate) {
    ArtefactServerOptions options;
    options.certificate_pem = identity.certificate;
    options.key_pem = identity.key;
    if (require_client_certificate) options.client_ca_pem = TestPki::shared().ca.certificate;
    auto server = ArtefactServer::start(std::move(options));
    if (!server) ADD_FAILURE() << server.error();
    (*server)->serve_bytes("/os.img", image());
    return std::move(*server);
}

DownloadRequest request_for(const ArtefactServer& server, const TempDir& dir) {
    DownloadRequest request;
    request.url = server.url("/os.img");
    request.tls.ca_pem = TestPki::shared().ca.certificate;
    request.expected = sha256_of(image());
    request.destination = dir.path() / "os.img";
    request.retry_delay = std::chrono::milliseconds(10);
    request.stall_timeout = std::chrono::seconds(10);
    return request;
}

std::filesystem::path part_of(const DownloadRequest& request) {
    auto path = request.destination;
    path += ".part";
    return path;
}

void expect_image_delivered(const DownloadRequest& request) {
    EXPECT_EQ(read_file(request.destination), image());
    EXPECT_FALSE(std::filesystem::exists(part_of(request)));
    struct stat facts {};
    ASSERT_EQ(::stat(request.destination.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
}

enum class Identity { Trusted, Expired, Foreign, Elsewhere };

struct Row {
    const char* name;
    std::function<void(ArtefactServer&)> arrange = [](ArtefactServer&) {};
    std::function<void(DownloadRequest&, ArtefactServer&)> adjust = [](DownloadRequest&, ArtefactServer&) {};
    Identity identity = Identity::Trusted;
    bool require_client_certificate = false;
    std::optional<Kind> failure = std::nullopt;
    std::string message = "";
    std::size_t requests = 0;  // checked when not 0
};

const PemPair& identity_of(Identity identity) {
    const auto& pki = TestPki::shared();
    switch (identity) {
        case Identity::Expired: return pki.expired_server;
        case Identity::Foreign: return pki.foreign_server;
        case Identity::Elsewhere: return pki.elsewhere_server;
        default: return pki.server;
    }
}

void with_client_certificate(DownloadRequest& request, const PemPair& client) {
    request.tls.client_cert_pem = client.certificate;
    request.tls.client_key_pem = client.key;
}

void redirect_chain(ArtefactServer& server, int hops) {
    for (int hop = 0; hop < hops; ++hop) {
        const std::string next = hop + 1 == hops ? "/os.img" : fmt::format("/hop{}", hop + 1);
        server.redirect(fmt::format("/hop{}", hop), 302, next);
    }
}

// The image's URL with the server named "localhost" instead of by its address.
std::string by_name(const ArtefactServer& server) { return fmt::format("https://localhost:{}/os.img", server.port()); }

void start_at(DownloadRequest& request, const ArtefactServer& server, std::string_view path) {
    request.url = server.url(path);
}

// Runs the row's download against a server of its own and checks where it ended. After a
// failure neither the image nor its `.part` may stay.
void check_row(const Row& row) {
    SCOPED_TRACE(row.name);
    const auto& pki = TestPki::shared();
    TempDir dir;
    auto server = start_server(identity_of(row.identity), row.require_client_certificate);
    row.arrange(*server);
    auto request = request_for(*server, dir);
    row.adjust(request, *server);
    const auto outcome = run_download(request);
    if (row.requests != 0) {
        EXPECT_EQ(server->requests().size(), row.requests);
    }
    // EXPECT, not ASSERT: one wrong row must not hide the rows after it.
    if (!row.failure) {
        EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
        if (outcome) expect_image_delivered(request);
        return;
    }
    EXPECT_FALSE(outcome.has_value());
    if (outcome) return;
    EXPECT_EQ(outcome.error().kind, *row.failure) << outcome.error().message;
    EXPECT_NE(outcome.error().message.find(row.message), std::string::npos) << outcome.error().message;
    EXPECT_EQ(outcome.error().message.find(pki.client.key.substr(40, 40)), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(request.destination));
    EXPECT_FALSE(std::filesystem::exists(part_of(request)));
}

TEST(ImageDownload, outcome_for_each_server_and_request) {
    const auto& pki = TestPki::shared();
    const std::vector<Row> rows = {
        {.name = "verified against cacert"},
        {.name = "server named by DNS name", .adjust = [](DownloadRequest& r, ArtefactServer& s) { r.url = by_name(s); }},
        {.name = "expected digest given with the sha256: prefix",
         .adjust = [](DownloadRequest& r,
                      ArtefactServer&) { r.expected = *parse_checksum("sha256:" + hex_text(r.expected)); }},
        {.name = "chunked body",
         .arrange = [](ArtefactServer& s) { s.serve_bytes("/chunked.img", image(), BodyFraming::Chunked); },
         .adjust = [](DownloadRequest& r, ArtefactServer& s) { start_at(r, s, "/chunked.img"); }},
        {.name = "body that ends with the server's TLS close",
         .arrange = [](ArtefactServer& s) { s.serve_bytes("/closing.img", image(), BodyFraming::UntilClose); },
         .adjust = [](DownloadRequest& r, ArtefactServer& s) { start_at(r, s, "/closing.img"); },
         .requests = 1},
        {.name = "body until close cut by a bare TCP close is resumed",
         .arrange =
             [](ArtefactServer& s) {
                 s.serve_bytes("/closing.img", image(), BodyFraming::UntilClose);
                 s.cut_once_after("/closing.img", 1000 * 1000);
             },
         .adjust = [](DownloadRequest& r, ArtefactServer& s) { start_at(r, s, "/closing.img"); },
         .requests = 2},
        {.name = "system trust store does not know the test CA",
         .adjust = [](DownloadRequest& r, ArtefactServer&) { r.tls.ca_pem.clear(); },
         .failure = Kind::Tls,
         .message = "not trusted (checked against the system's trust store)"},
        {.name = "cacert of another CA",
         .adjust = [&](DownloadRequest& r, ArtefactServer&) { r.tls.ca_pem = pki.other_ca.certificate; },
         .failure = Kind::Tls,
         .message = "not trusted (checked against cacert): unable to get local issuer certificate"},
        {.name = "server certificate from another CA",
         .identity = Identity::Foreign,
         .failure = Kind::Tls,
         .message = "not trusted (checked against cacert)"},
        {.name = "certificate for other addresses",
         .identity = Identity::Elsewhere,
         .failure = Kind::Tls,
         .message = "not trusted (checked against cacert): IP address mismatch"},
        {.name = "certificate for other names",
         .adjust = [](DownloadRequest& r, ArtefactServer& s) { r.url = by_name(s); },
         .identity = Identity::Elsewhere,
         .failure = Kind::Tls,
         .message = "not trusted (checked against cacert): hostname mismatch"},
        {.name = "expired server certificate",
         .identity = Identity::Expired,
         .failure = Kind::Tls,
         .message = "certificate has expired"},
        {.name = "client certificate demanded and none given",
         .require_client_certificate = true,
         .failure = Kind::Tls,
         .message = "asked for a client certificate and none was given"},
        {.name = "client certificate demanded and accepted",
         .adjust = [&](DownloadRequest& r, ArtefactServer&) { with_client_certificate(r, pki.client); },
         .require_client_certificate = true},
        {.name = "client certificate from another CA",
         .adjust =
             [&](DownloadRequest& r, ArtefactServer&) {
                 r.tls.ca_pem += pki.other_ca.certificate;
                 with_client_certificate(r, pki.foreign_client);
             },
         .require_client_certificate = true,
         .failure = Kind::Tls,
         .message = "refused our client certificate"},
        {.name = "checksum mismatch",
         .adjust = [](DownloadRequest& r, ArtefactServer&) { r.expected = Sha256Digest{}; },
         .failure = Kind::Checksum,
         .message = fmt::format("has SHA-256 {}, not the expected", hex_text(sha256_of(image()))),
         .requests = 1},
        {.name = "404 is not tried again",
         .adjust = [](DownloadRequest& r, ArtefactServer& s) { start_at(r, s, "/missing.img"); },
         .failure = Kind::Http,
         .message = "/missing.img answered 404 Not Found",
         .requests = 1},
        {.name = "500 is tried again until the tries are used",
         .arrange = [](ArtefactServer& s) { s.answer_status("/broken.img", 500); },
         .adjust = [](DownloadRequest& r, ArtefactServer& s) { start_at(r, s, "/broken.img"); },
         .failure = Kind::Http,
         .message = "answered 500 Internal Server Error (gave up after 3 failed tries",
         .requests = 3},
        {.name = "relative redirects are followed",
         .arrange =
             [](ArtefactServer& s) {
                 s.redirect("/a/start", 301, "next");
                 s.redirect("/a/next", 307, "../os.img");
             },
         .adjust = [](DownloadRequest& r, ArtefactServer& s) { start_at(r, s, "/a/start"); },
         .requests = 3},
        {.name = "five redirects are followed",
         .arrange = [](ArtefactServer& s) { redirect_chain(s, 5); },
         .adjust = [](DownloadRequest& r, ArtefactServer& s) { start_at(r, s, "/hop0"); },
         .requests = 6},
        {.name = "a sixth redirect is refused",
         .arrange = [](ArtefactServer& s) { redirect_chain(s, 6); },
         .adjust = [](DownloadRequest& r, ArtefactServer& s) { start_at(r, s, "/hop0"); },
         .failure = Kind::Http,
         .message = "more than 5 redirects, the last from",
         .requests = 6},
        {.name = "a redirect loop ends",
         .arrange =
             [](ArtefactServer& s) {
                 s.redirect("/ping", 303, "/pong");
                 s.redirect("/pong", 308, "/ping");
             },
         .adjust = [](DownloadRequest& r, ArtefactServer& s) { start_at(r, s, "/ping"); },
         .failure = Kind::Http,
         .message = "more than 5 redirects",
         .requests = 6},
        {.name = "a redirect to http is refused",
         .arrange =
             [](ArtefactServer& s) { s.redirect("/plain", 302, fmt::format("http://127.0.0.1:{}/os.img", s.port())); },
         .adjust = [](DownloadRequest& r, ArtefactServer& s) { start_at(r, s, "/plain"); },
         .failure = Kind::Http,
         .message = "redirect to http://127.0.0.1:",
         .requests = 1},
    };
    for (const auto& row : rows) check_row(row);
}

// Short limits, so that the rules act within a second.
void with_tight_limits(DownloadRequest& request) {
    request.attempts = 2;
    request.stall_timeout = std::chrono::milliseconds(400);
    request.speed_window = std::chrono::milliseconds(800);
    request.min_speed_bytes_per_second = 1024;
}

TEST(ImageDownload, size_bound_free_space_and_speed_end_a_download) {
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    const std::vector<Row> rows = {
        {.name = "Content-Length above the size bound",
         .adjust = [](DownloadRequest& r, ArtefactServer&) { r.max_size = mebibyte; },
         .failure = Kind::TooLarge,
         .message = "/os.img announced a file of 3.0 MiB, more than the size limit of 1.0 MiB",
         .requests = 1},
        {.name = "body without a length that goes past the size bound",
         .arrange = [](ArtefactServer& s) { s.serve_bytes("/closing.img", image(), BodyFraming::UntilClose); },
         .adjust =
             [](DownloadRequest& r, ArtefactServer& s) {
                 start_at(r, s, "/closing.img");
                 r.max_size = mebibyte;
             },
         .failure = Kind::TooLarge,
         .message = "/closing.img sent more than the size limit of 1.0 MiB",
         .requests = 1},
        {.name = "endless chunked body",
         .arrange = [](ArtefactServer& s) { s.serve_endless("/endless.img"); },
         .adjust =
             [](DownloadRequest& r, ArtefactServer& s) {
                 start_at(r, s, "/endless.img");
                 r.max_size = 8 * mebibyte;
             },
         .failure = Kind::TooLarge,
         .message = "/endless.img sent more than the size limit of 8.0 MiB",
         .requests = 1},
        {.name = "image exactly at the size bound",
         .adjust = [](DownloadRequest& r, ArtefactServer&) { r.max_size = image().size(); }},
        {.name = "Content-Length above the free space of the disk",
         .arrange = [](ArtefactServer& s) { s.announce_length("/huge.img", std::uint64_t{1} << 60); },
         .adjust =
             [](DownloadRequest& r, ArtefactServer& s) {
                 start_at(r, s, "/huge.img");
                 r.max_size = std::numeric_limits<std::uint64_t>::max();
             },
         .failure = Kind::Io,
         .message = "/huge.img needs 1.0 EiB more, but ",
         .requests = 3},
        {.name = "a byte at a time, each just within the stall time-out",
         .arrange = [](ArtefactServer& s) { s.drip_always_after("/os.img", 4096, std::chrono::milliseconds(300)); },
         .adjust = [](DownloadRequest& r, ArtefactServer&) { with_tight_limits(r); },
         .failure = Kind::Network,
         .message = "less than the minimum of 1024 bytes/s (gave up after 2 failed tries)",
         .requests = 2},
    };
    for (const auto& row : rows) check_row(row);
}

TEST(ImageDownload, server_name_goes_with_sni_only_when_the_url_names_a_host) {
    TempDir dir;
    auto server = start_server(TestPki::shared().server, false);
    server->redirect("/by-address", 302, by_name(*server));
    auto request = request_for(*server, dir);
    start_at(request, *server, "/by-address");
    ASSERT_TRUE(run_download(request).has_value());
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].server_name, "");
    EXPECT_EQ(requests[1].server_name, "localhost");
}

TEST(ImageDownload, client_certificate_is_presented_on_every_redirect_hop) {
    TempDir dir;
    auto server = start_server(TestPki::shared().server, true);
    server->redirect("/start", 302, "/os.img");
    auto request = request_for(*server, dir);
    start_at(request, *server, "/start");
    with_client_certificate(request, TestPki::shared().client);
    ASSERT_TRUE(run_download(request).has_value());
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].client_certificate);
    EXPECT_TRUE(requests[1].client_certificate);
}

TEST(ImageDownload, nothing_listening_fails_as_network_after_every_try) {
    TempDir dir;
    auto server = start_server(TestPki::shared().server, false);
    auto request = request_for(*server, dir);
    server.reset();
    request.attempts = 2;
    const auto outcome = run_download(request);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, Kind::Network);
    EXPECT_NE(outcome.error().message.find("cannot connect to 127.0.0.1:"), std::string::npos)
        << outcome.error().message;
    EXPECT_NE(outcome.error().message.find("gave up after 2 failed tries"), std::string::npos)
        << outcome.error().message;
}

class ResumedDownload : public ::testing::Test {
protected:
    static constexpr std::uint64_t cut_at = 1536 * 1024 + 7;

    std::vector<ServedRequest> download() {
        auto outcome = run_download(request);
        EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
        expect_image_delivered(request);
        return server->requests();
    }

    TempDir dir;
    std::unique_ptr<ArtefactServer> server = start_server(TestPki::shared().server, false);
    DownloadRequest request = request_for(*server, dir);
};

TEST_F(ResumedDownload, cut_transfer_continues_with_a_range_request) {
    server->cut_once_after("/os.img", cut_at);
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
    request.progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
        reports.emplace_back(done, total);
    };
    const auto requests = download();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[1].range, fmt::format("bytes={}-", cut_at));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, image().size());
    EXPECT_EQ(reports.back().second, image().size());
}

TEST_F(ResumedDownload, stalled_transfer_ends_the_try_and_continues) {
    server->stall_once_after("/os.img", cut_at);
    request.stall_timeout = std::chrono::milliseconds(300);
    const auto requests = download();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, fmt::format("bytes={}-", cut_at));
}

TEST_F(ResumedDownload, crawling_transfer_ends_the_try_and_continues_where_it_stopped) {
    server->drip_once_after("/os.img", cut_at, std::chrono::milliseconds(300));
    with_tight_limits(request);
    const auto requests = download();
    ASSERT_EQ(requests.size(), 2u);
    // The dripped bytes were kept too.
    std::uint64_t resumed_at = 0;
    ASSERT_EQ(std::sscanf(requests[1].range.c_str(), "bytes=%lu-", &resumed_at), 1) << requests[1].range;
    EXPECT_GT(resumed_at, cut_at);
}

TEST_F(ResumedDownload, part_left_by_an_earlier_call_is_continued) {
    write_file(part_of(request), image().substr(0, cut_at));
    const auto requests = download();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, fmt::format("bytes={}-", cut_at));
}

TEST_F(ResumedDownload, part_of_another_file_is_dropped_after_the_mismatch) {
    write_file(part_of(request), made_up_bytes(cut_at + 1).substr(1));
    const auto requests = download();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, fmt::format("bytes={}-", cut_at));
    EXPECT_EQ(requests[1].range, "");
}

TEST_F(ResumedDownload, part_longer_than_the_file_starts_over) {
    write_file(part_of(request), image() + "tail");
    const auto requests = download();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, fmt::format("bytes={}-", image().size() + 4));
    EXPECT_EQ(requests[1].range, "");
}

TEST_F(ResumedDownload, whole_part_is_verified_without_downloading_again) {
    write_file(part_of(request), image());
    const auto requests = download();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, fmt::format("bytes={}-", image().size()));
}

TEST_F(ResumedDownload, server_that_ignores_range_sends_the_whole_file_again) {
    server->cut_once_after("/os.img", cut_at);
    server->ignore_ranges();
    const auto requests = download();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, fmt::format("bytes={}-", cut_at));
}

}  // namespace
}  // namespace download
