#include "credentials.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace cluster::detail {
namespace {

using cluster::testing::TempDir;

TEST(TokenFile, is_read_again_once_a_minute_and_after_a_rejection) {
    TempDir dir;
    auto path = dir.write("token", "first\n");
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    ClientSettings settings;
    settings.auth = TokenFile{path};
    auto store = CredentialStore::create(settings, [&now] { return now; });
    ASSERT_TRUE(store.has_value()) << store.error().display();
    auto authorization = [&] { return (*store)->current().value().authorization.value(); };
    EXPECT_EQ(authorization(), "Bearer first");

    dir.write("token", "second\n");
    now += std::chrono::seconds(59);
    EXPECT_EQ(authorization(), "Bearer first");
    now += std::chrono::seconds(1);
    EXPECT_EQ(authorization(), "Bearer second");

    // While a rotation briefly hides the file, the last token read stays in use.
    std::filesystem::remove(path);
    now += std::chrono::seconds(60);
    EXPECT_EQ(authorization(), "Bearer second");

    dir.write("token", "third");
    auto used = (*store)->current().value();
    (*store)->rejected(used);
    EXPECT_EQ(authorization(), "Bearer third");
}

TEST(TokenFile, an_unreadable_file_at_start_fails_with_the_auth_kind_and_no_token) {
    TempDir dir;
    ClientSettings settings;
    settings.auth = TokenFile{dir.path() / "absent"};
    auto store = CredentialStore::create(settings);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), ClusterError::Kind::Auth);
}

TEST(TlsContext, configuration_that_is_not_a_context_fails_with_the_tls_kind) {
    TlsSettings bad_ca{.ca_pem = "not a certificate"};
    EXPECT_EQ(make_tls_context(bad_ca).error().kind(), ClusterError::Kind::Tls);
    TlsSettings bad_key{.client_certificate_pem = "x", .client_key_pem = "SECRET"};
    auto failed = make_tls_context(bad_key);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ClusterError::Kind::Tls);
    EXPECT_EQ(failed.error().display().find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace cluster::detail
