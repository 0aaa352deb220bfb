/*
 * Runs fetch_signature against a local TLS server and checks both what it returns and how it names
 * its failures. One server, which demands a client certificate, holds a route for each published
 * case; a table pairs paths with the expected body or failure. Each row is fetched on an I/O
 * context of its own, then the server's request log is checked. A last fetch without a client
 * certificate must fail in the handshake.
 */
#include "download/signature_fetch.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "download_testing/artefact_server.hpp"
#include "download_testing/test_pki.hpp"

namespace download {
namespace {

using namespace download::testing;
using Kind = SignatureFetchFailure::Kind;

// Turns the coroutine into a blocking call. A failure that the fetch reports comes back as a
// value, while an exception leaves through io.run().
std::expected<std::string, SignatureFetchFailure> run_fetch(SignatureFetchRequest request) {
    boost::asio::io_context io;
    // Empty until the completion handler runs. io.run() returns normally only after that, unless
    // the fetch is stuck with no work pending.
    std::optional<std::expected<std::string, SignatureFetchFailure>> result;
    boost::asio::co_spawn(io, fetch_signature(std::move(request)),
                          [&](std::exception_ptr failed, std::expected<std::string, SignatureFetchFailure> outcome) {
                              if (failed) std::rethrow_exception(failed);
                              result = std::move(outcome);
                          });
    io.run();
    return std::move(*result);
}

TEST(FetchSignature, brings_a_small_file_with_the_images_tls_material_and_tells_absent_from_too_large) {
    const TestPki& pki = TestPki::shared();
    ArtefactServerOptions options;
    options.certificate_pem = pki.server.certificate;
    options.key_pem = pki.server.key;
    // Naming a client CA makes the server refuse a handshake without a client certificate.
    options.client_ca_pem = pki.ca.certificate;
    auto started = ArtefactServer::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    ArtefactServer& server = **started;
    const std::string envelope = R"({"payloadType":"t","payload":"","signatures":[{"sig":""}]})";
    // 64 * 1024 = 65536 bytes, the largest body still accepted; one more "x" makes 65537, which
    // must be refused under each of the three framings.
    const std::string limit(64 * 1024, 'x');
    server.serve_bytes("/os.img.sig", envelope);
    server.serve_bytes("/chunked.img.sig", envelope, BodyFraming::Chunked);
    server.serve_bytes("/full.img.sig", limit);
    server.serve_bytes("/large.img.sig", limit + "x");
    server.serve_bytes("/endless.img.sig", limit + "x", BodyFraming::Chunked);
    server.serve_bytes("/closing.img.sig", limit + "x", BodyFraming::UntilClose);
    server.redirect("/moved.img.sig", 302, "/os.img.sig");
    // The target is never served: the fetch has to fail on the scheme of the redirect.
    server.redirect("/away.img.sig", 302, "http://127.0.0.1/os.img.sig");

    struct Row {
        const char* name;
        std::string path;
        std::optional<std::string> body;  // or a failure of `kind` whose message ends so
        Kind kind;
        std::string message_end;
    };
    // Rows with a body leave `kind` and `message_end` unread, so the NotFound in them is only
    // filler. The chunked and until-close rows announce no length, so there the bound can only be
    // noticed while the body arrives.
    const Row rows[] = {
        {"found", "/os.img.sig", envelope, Kind::NotFound, ""},
        {"found in chunks", "/chunked.img.sig", envelope, Kind::NotFound, ""},
        {"found through a redirect", "/moved.img.sig", envelope, Kind::NotFound, ""},
        {"exactly at the bound", "/full.img.sig", limit, Kind::NotFound, ""},
        {"not published yet, behind a pre-signed URL", "/missing.img.sig?X-Amz-Signature=s3cr3t", std::nullopt,
         Kind::NotFound, "/missing.img.sig answered 404 Not Found"},
        {"one byte past the bound, with its length", "/large.img.sig", std::nullopt, Kind::TooLarge,
         "/large.img.sig is larger than 64 KiB"},
        {"one byte past the bound, in chunks", "/endless.img.sig", std::nullopt, Kind::TooLarge,
         "/endless.img.sig is larger than 64 KiB"},
        {"one byte past the bound, until the connection closes", "/closing.img.sig", std::nullopt, Kind::TooLarge,
         "/closing.img.sig is larger than 64 KiB"},
        {"redirect to http", "/away.img.sig", std::nullopt, Kind::CannotFetch,
         "the URL must use https, not \"http\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto fetched = run_fetch({.url = server.url(row.path),
                                  .tls = {pki.ca.certificate, pki.client.certificate, pki.client.key},
                                  .stall_timeout = std::chrono::seconds(10)});
        // A success is compared in full and ends the row; what follows the `continue` is for
        // failures alone.
        if (row.body) {
            ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
            EXPECT_EQ(*fetched, *row.body);
            continue;
        }
        ASSERT_FALSE(fetched.has_value());
        EXPECT_EQ(fetched.error().kind, row.kind);
        // Only the end is compared, because the text before it may hold the server's address and
        // its port.
        EXPECT_TRUE(fetched.error().message.ends_with(row.message_end)) << fetched.error().message;
        // The query of a pre-signed URL grants access, so it must not reach a message that may be
        // logged.
        EXPECT_EQ(fetched.error().message.find("s3cr3t"), std::string::npos);
    }
    // The target of the followed redirect is logged as a request of its own, so this also shows
    // that the certificate was presented on the connection that carried it.
    for (const ServedRequest& served : server.requests()) EXPECT_TRUE(served.client_certificate) << served.target;

    // Without the client certificate the server refuses: a failed try, not a missing file.
    auto refused = run_fetch({.url = server.url("/os.img.sig"), .tls = {pki.ca.certificate, "", ""}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::CannotFetch);
}

}  // namespace
}  // namespace download
