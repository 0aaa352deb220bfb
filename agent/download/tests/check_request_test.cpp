#include <gtest/gtest.h>

#include "download/image_download.hpp"
#include "download_testing/test_pki.hpp"

namespace download {
namespace {

using testing::TestPki;
using Kind = DownloadFailure::Kind;

// The base64 body of a PEM key: what must never appear in a message.
std::string key_body(const std::string& pem) {
    const auto start = pem.find('\n') + 1;
    return pem.substr(start, 40);
}

DownloadRequest request_with(TlsMaterial tls) {
    DownloadRequest request;
    request.url = "https://127.0.0.1:8443/os.img";
    request.tls = std::move(tls);
    request.destination = "/tmp/os.img";
    return request;
}

TEST(CheckRequest, accepts_usable_tls_material) {
    const auto& pki = TestPki::shared();
    struct Row {
        const char* name;
        TlsMaterial tls;
    };
    const Row rows[] = {
        {"nothing: the system's trust store", {}},
        {"one CA", {pki.ca.certificate, "", ""}},
        {"two CAs in one text", {pki.ca.certificate + pki.other_ca.certificate, "", ""}},
        {"client certificate with its key", {pki.ca.certificate, pki.client.certificate, pki.client.key}},
        {"client certificate with its chain", {"", pki.client.certificate + pki.ca.certificate, pki.client.key}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto failure = check_request(request_with(row.tls));
        EXPECT_FALSE(failure.has_value()) << failure->message;
    }
}

TEST(CheckRequest, refuses_unusable_tls_material_without_showing_the_key) {
    const auto& pki = TestPki::shared();
    const std::string truncated_ca = pki.ca.certificate.substr(0, pki.ca.certificate.size() / 2);
    const std::string encrypted = testing::encrypted_key_pem(pki.client.key, "passphrase");
    const std::string damaged_key =
        "-----BEGIN PRIVATE KEY-----\n" + key_body(pki.client.key) + "\n-----END PRIVATE KEY-----\n";
    struct Row {
        const char* name;
        TlsMaterial tls;
        std::string message;
    };
    const Row rows[] = {
        {"cacert not PEM", {"just some text", "", ""}, "cacert holds no PEM certificate"},
        {"cacert cut short", {truncated_ca, "", ""}, "cacert: certificate 1 is not valid PEM"},
        {"second CA damaged", {pki.ca.certificate + truncated_ca, "", ""}, "cacert: certificate 2 is not valid PEM"},
        {"certificate without key", {"", pki.client.certificate, ""}, "clientcert is set but clientkey is not"},
        {"key without certificate", {"", "", pki.client.key}, "clientkey is set but clientcert is not"},
        {"clientcert not PEM", {"", "not a certificate", pki.client.key}, "clientcert holds no PEM certificate"},
        {"clientkey not PEM", {"", pki.client.certificate, "not a key"}, "clientkey is not a PEM private key"},
        {"clientkey damaged", {"", pki.client.certificate, damaged_key}, "clientkey is not a PEM private key"},
        {"clientkey of another certificate",
         {"", pki.client.certificate, pki.server.key},
         "clientkey does not match clientcert"},
        {"clientkey encrypted", {"", pki.client.certificate, encrypted}, "clientkey is encrypted"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto failure = check_request(request_with(row.tls));
        EXPECT_TRUE(failure.has_value());
        if (!failure) continue;
        EXPECT_EQ(failure->kind, Kind::Refused);
        EXPECT_NE(failure->message.find(row.message), std::string::npos) << failure->message;
        for (const auto* key : {&pki.client.key, &pki.server.key, &damaged_key, &encrypted}) {
            EXPECT_EQ(failure->message.find(key_body(*key)), std::string::npos) << failure->message;
        }
    }
}

TEST(CheckRequest, refuses_urls_that_are_not_https_before_connecting) {
    struct Row {
        const char* url;
        const char* message;
    };
    const Row rows[] = {
        {"http://127.0.0.1:8443/os.img", "downloadurl http://127.0.0.1:8443/os.img: the URL must use https"},
        {"https//127.0.0.1/os.img", "downloadurl (not a valid URL): the URL is not a valid absolute URL"},
        {"https:///os.img", "the URL has no host"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        auto request = request_with({});
        request.url = row.url;
        const auto failure = check_request(request);
        EXPECT_TRUE(failure.has_value());
        if (!failure) continue;
        EXPECT_EQ(failure->kind, Kind::Refused);
        EXPECT_NE(failure->message.find(row.message), std::string::npos) << failure->message;
    }
}

}  // namespace
}  // namespace download
