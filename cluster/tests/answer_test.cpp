/*
 * Turns made-up status codes and bodies into results by calling the answer functions directly,
 * with no connection involved. The cases follow a body through its stages: the UTF-8 check, the
 * split by status code, the decoding of an error body, and the report of a success body that
 * cannot be decoded. Several of them also read what was logged, through a capture sink that every
 * test reaches by reference, so lines left by one case would be counted in the next unless it is
 * emptied first.
 */
#include "answer.hpp"

#include <gtest/gtest.h>

#include "logging/capture_sink.hpp"

namespace cluster::detail {
namespace {

class AnswerTest : public ::testing::Test {
protected:
    void SetUp() override { sink().clear(); }
    static logging::CaptureSink& sink() { return logging::install_capture_sink(); }
};

TEST_F(AnswerTest, a_readable_status_body_becomes_the_api_kind_without_a_warning) {
    auto error = error_answer(
        404, R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"not here","reason":"NotFound","details":{"name":"x"},"code":404})");
    ASSERT_EQ(error.kind(), ClusterError::Kind::Api);
    EXPECT_EQ(error.status()->status, "Failure");
    EXPECT_EQ(error.status()->message, "not here");
    EXPECT_EQ(error.status()->reason, "NotFound");
    EXPECT_EQ(error.status()->code, 404);
    EXPECT_TRUE(sink().lines().empty());

    // The server's code is kept even where it differs from the status line.
    auto mismatched = error_answer(403, R"({"status":"Failure","code":401})");
    EXPECT_EQ(mismatched.status()->code, 401);
}

TEST_F(AnswerTest, an_unreadable_error_body_is_rebuilt_from_the_status_line_with_one_warning) {
    // An unreadable body is quoted in the message with its quotes and line breaks escaped, and the
    // status text is built from the number and its standard phrase. Well-formed JSON can be
    // unreadable too: a missing code or one of 70000 rejects the whole body, "Failure" included.
    struct Row {
        std::string name;
        unsigned status;
        std::string body;
        std::string expected_status;
        std::string expected_message;
    } rows[] = {
        {"500 oops", 500, "oops", "500 Internal Server Error", "\"oops\""},
        {"502 html", 502, "<html>\n<b>bad</b></html>", "502 Bad Gateway", "\"<html>\\n<b>bad</b></html>\""},
        {"status without code", 404, R"({"status":"Failure"})", "404 Not Found", R"("{\"status\":\"Failure\"}")"},
        {"code out of range", 409, R"({"status":"Failure","code":70000})", "409 Conflict",
         R"("{\"status\":\"Failure\",\"code\":70000}")"},
        {"code without a phrase", 499, "x", "499 <unknown status code>", "\"x\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The count of one warning below is per row, so the lines of the row before must go.
        sink().clear();
        auto error = error_answer(row.status, row.body);
        ASSERT_EQ(error.kind(), ClusterError::Kind::Api);
        EXPECT_EQ(error.status()->status, row.expected_status);
        EXPECT_EQ(error.status()->message, row.expected_message);
        EXPECT_EQ(error.status()->reason, "Failed to parse error data");
        EXPECT_EQ(error.status()->code, row.status);
        auto lines = sink().lines();
        ASSERT_EQ(lines.size(), 1u);
        // The log line carries the body raw, unlike the escaped message: the html row is found
        // with a real line break in it.
        EXPECT_NE(lines[0].find(" WARN nodeos::cluster: Unsuccessful data error parse: " + row.body + "\n"),
                  std::string::npos)
            << lines[0];
    }
}

TEST_F(AnswerTest, status_codes_and_utf8_decide_success) {
    EXPECT_TRUE(success_body({200, "{}"}).has_value());
    EXPECT_TRUE(success_body({302, "moved"}).has_value());  // redirects are not followed, and not errors
    // 399 and 400 are the two sides of the boundary between success and error.
    EXPECT_EQ(success_body({399, "x"}).value(), "x");
    EXPECT_EQ(success_body({400, "{\"status\":\"Failure\",\"code\":400}"}).error().kind(), ClusterError::Kind::Api);
    EXPECT_EQ(success_body({599, "x"}).error().kind(), ClusterError::Kind::Api);
    // A body that is not UTF-8 fails as such, for error answers as well as for success.
    EXPECT_EQ(success_body({200, "ok\xff"}).error().display(), "UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 2");
    // The byte C3 opens a two-byte sequence that never continues. The result is FromUtf8 and not
    // Api, so the encoding decides before the status 500 does.
    EXPECT_EQ(success_body({500, "\xc3"}).error().kind(), ClusterError::Kind::FromUtf8);
}

TEST_F(AnswerTest, utf8_check_refuses_overlong_surrogate_and_truncated_forms) {
    EXPECT_FALSE(utf8_failure("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    // In order: an overlong "/", the surrogate U+D800, U+110000 just above the last code point, a
    // three-byte form cut after two, and a continuation byte with no lead.
    for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(utf8_failure(bad).has_value());
    }
    // "ab" fills indexes 0 and 1, and E2 82 starts a three-byte form at 2. The "x" cannot continue
    // it, so the bad part is two bytes long.
    EXPECT_EQ(utf8_failure("ab\xe2\x82x").value(), "invalid utf-8 sequence of 2 bytes from index 2");
}

TEST_F(AnswerTest, logged_bodies_hide_client_keys) {
    auto error = undecodable_body(R"({"items":[{"spec":{"clientkey":"PRIVATE"}}]})",
                                  {jsonread::DecodeErrorKind::Data, "missing field `metadata`", 1, 40});
    EXPECT_EQ(error.kind(), ClusterError::Kind::Decode);
    auto lines = sink().lines();
    ASSERT_EQ(lines.size(), 1u);
    // Both checks matter: the key's text is gone, yet the rest of the body and the decode error's
    // own line and column still reach the log.
    EXPECT_EQ(lines[0].find("PRIVATE"), std::string::npos);
    EXPECT_NE(lines[0].find(R"("clientkey":"<redacted>"}}]}, Error("missing field `metadata`", line: 1, column: 40))"),
              std::string::npos)
        << lines[0];
}

}  // namespace
}  // namespace cluster::detail
