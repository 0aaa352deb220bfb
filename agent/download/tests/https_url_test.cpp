#include "https_url.hpp"

#include <gtest/gtest.h>

namespace download::detail {
namespace {

TEST(HttpsUrl, yields_what_a_connection_needs) {
    struct Row {
        const char* url;
        const char* host;
        const char* port;
        const char* host_field;
        const char* target;
        bool address;
    };
    const Row rows[] = {
        {"https://images.example.com/os/v2.img", "images.example.com", "443", "images.example.com", "/os/v2.img",
         false},
        {"https://127.0.0.1:8443/a?sig=x%2By#part", "127.0.0.1", "8443", "127.0.0.1:8443", "/a?sig=x%2By", true},
        {"https://[::1]:9000/img", "::1", "9000", "[::1]:9000", "/img", true},
        {"HTTPS://Example.com", "Example.com", "443", "Example.com", "/", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        auto url = parse_https_url(row.url);
        EXPECT_TRUE(url.has_value()) << url.error();
        if (!url) continue;
        EXPECT_EQ(url->host, row.host);
        EXPECT_EQ(url->port, row.port);
        EXPECT_EQ(url->host_field, row.host_field);
        EXPECT_EQ(url->target, row.target);
        EXPECT_EQ(url->host_is_address, row.address);
    }
}

TEST(HttpsUrl, refuses_urls_a_download_must_not_use) {
    struct Row {
        const char* url;
        const char* message;
    };
    const Row rows[] = {
        {"http://images.example.com/os.img", "the URL must use https, not \"http\""},
        {"ftp://images.example.com/os.img", "must use https"},
        {"images.example.com/os.img", "not a valid absolute URL"},
        {"https://exa mple.com/", "not a valid absolute URL"},
        {"", "not a valid absolute URL"},
        {"https:///os.img", "the URL has no host"},
        {"https:os.img", "the URL has no host"},
        {"https://user:secret@images.example.com/", "must not carry a user name or password"},
        {"https://images.example.com:70000/", "invalid port"},
        {"https://images.example.com:0/", "invalid port"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        auto url = parse_https_url(row.url);
        EXPECT_FALSE(url.has_value());
        if (url) continue;
        EXPECT_NE(url.error().find(row.message), std::string::npos) << url.error();
    }
}

TEST(HttpsUrl, resolves_a_location_against_the_url_it_came_from) {
    struct Row {
        const char* location;
        const char* resolved;
    };
    const char* base = "https://a.example.com:8443/images/v2/os.img?sig=1";
    const Row rows[] = {
        {"other.img", "https://a.example.com:8443/images/v2/other.img"},
        {"../v3/os.img", "https://a.example.com:8443/images/v3/os.img"},
        {"/root.img", "https://a.example.com:8443/root.img"},
        {"//b.example.com/os.img", "https://b.example.com/os.img"},
        {"https://c.example.com/x", "https://c.example.com/x"},
        {"http://c.example.com/x", "http://c.example.com/x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.location);
        auto resolved = resolve_location(base, row.location);
        EXPECT_TRUE(resolved.has_value()) << resolved.error();
        if (!resolved) continue;
        EXPECT_EQ(*resolved, row.resolved);
    }
    EXPECT_FALSE(resolve_location(base, "https://exa mple.com/").has_value());
}

TEST(HttpsUrl, shows_a_url_without_query_or_credentials) {
    EXPECT_EQ(shown_url("https://user:pw@a.example.com:8443/os.img?token=secret#x"),
              "https://a.example.com:8443/os.img");
    EXPECT_EQ(shown_url("not a url"), "(not a valid URL)");
}

}  // namespace
}  // namespace download::detail
