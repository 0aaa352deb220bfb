/*
 * Feeds single lines of watch output to crd::decode_event<NodeOS> and checks the variant or the
 * error that comes back. A good line must give the right alternative whatever the order of its
 * keys. A bad line must give the right error kind: Data for well-formed JSON with the wrong
 * content, Eof for text that stops early, Syntax for malformed JSON. Data errors are also held to
 * their exact message and column.
 */
#include <gtest/gtest.h>

#include <string>

#include "crd/nodeos.hpp"
#include "crd/resource_event.hpp"

namespace {

using crd::NodeOS;

// A whole NodeOS object with its own braces closed, so that a row can glue it in as the value of
// "object". The first test looks for its name "web" and osversion "2" after decoding.
const std::string nodeos_object =
    R"({"metadata":{"name":"web","resourceVersion":"7"},"spec":{"opstype":"update",)"
    R"("osversion":"2","concurrent":1,"downloadurl":"","checksum":"","cacert":"",)"
    R"("clientcert":"","clientkey":""}})";

TEST(event_reader, reads_object_events_with_the_type_before_or_after_the_object) {
    struct Row {
        const char* name;
        std::string line;
        std::size_t variant;
    };
    // The last value is the index of the expected alternative: 0 for ADDED, 1 for MODIFIED, 2 for
    // DELETED. In the second row the object arrives before the type that says how to take it; in
    // the third an unknown key has to be passed over.
    const Row rows[] = {
        {"added", R"({"type":"ADDED","object":)" + nodeos_object + "}", 0},
        {"modified, object first", R"({"object":)" + nodeos_object + R"(,"type":"MODIFIED"})", 1},
        {"deleted, with other keys", R"({"x":[1],"type":"DELETED","object":)" + nodeos_object + "}",
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto event = crd::decode_event<NodeOS>(row.line);
        ASSERT_TRUE(event.has_value()) << event.error().display();
        ASSERT_EQ(event->index(), row.variant);
        std::visit(
            [](const auto& value) {
                // std::visit instantiates the lambda for every alternative of the variant, so the
                // test at compile time is what lets an alternative without an object member build.
                if constexpr (requires { value.object; }) {
                    EXPECT_EQ(value.object.metadata.name, "web");
                    EXPECT_EQ(value.object.spec.osversion, "2");
                }
            },
            *event);
    }
}

TEST(event_reader, reads_bookmarks_with_and_without_annotations) {
    auto plain = crd::decode_event<NodeOS>(
        R"({"type":"BOOKMARK","object":{"kind":"NodeOS","apiVersion":"upgrade.nodeos.dev/v1",)"
        R"("metadata":{"resourceVersion":"12345"}}})");
    ASSERT_TRUE(plain.has_value()) << plain.error().display();
    const auto& bookmark = std::get<crd::Bookmark>(*plain);
    EXPECT_EQ(bookmark.resource_version, "12345");
    EXPECT_TRUE(bookmark.annotations.empty());

    // The object comes first here and carries a "spec" that is a plain string: a bookmark takes
    // what it needs and ignores other keys, even where a NodeOS would need a struct.
    auto annotated = crd::decode_event<NodeOS>(
        R"({"object":{"kind":"K","apiVersion":"v","metadata":{"resourceVersion":"9",)"
        R"("annotations":{"k8s.io/initial-events-end":"true"}},"spec":"ignored"},"type":"BOOKMARK"})");
    ASSERT_TRUE(annotated.has_value()) << annotated.error().display();
    EXPECT_EQ(std::get<crd::Bookmark>(*annotated).annotations.at("k8s.io/initial-events-end"),
              "true");
}

TEST(event_reader, reads_error_events_as_a_status) {
    auto event = crd::decode_event<NodeOS>(
        R"({"type":"ERROR","object":{"kind":"Status","status":"Failure","message":"too old",)"
        R"("reason":"Expired","code":410}})");
    // An ERROR event is a successful decode. The caller finds the server's failure, here code 410,
    // in the variant and not in event.error().
    ASSERT_TRUE(event.has_value()) << event.error().display();
    const crd::ErrorStatus& status = std::get<crd::ErrorEvent>(*event).status;
    EXPECT_EQ(status.reason, "Expired");
    EXPECT_EQ(status.code, 410);
}

TEST(event_reader, rejects_lines_that_are_not_one_event) {
    struct Row {
        const char* name;
        std::string line;
        const char* display;
    };
    // The column is that of the last character read when the fault shows. In {"type":"added",...
    // the closing quote of the value is character 15; a missing field shows at the closing brace
    // of the object that lacks it. In the row with the bad metadata before its type, column 23 is
    // the digit 7 in the whole line, so positions must survive the wait for the type.
    const Row rows[] = {
        {"lower-case type", R"({"type":"added","object":{}})",
         "unknown variant `added`, expected one of `ADDED`, `MODIFIED`, `DELETED`, `BOOKMARK`, "
         "`ERROR` at line 1 column 15"},
        {"type not text", R"({"object":{},"type":1})",
         "invalid type: integer `1`, expected a string at line 1 column 21"},
        {"type absent", R"({"object":{}})", "missing field `type` at line 1 column 13"},
        {"object absent", R"({"type":"ADDED"})", "missing field `object` at line 1 column 16"},
        {"type twice", R"({"type":"ADDED","type":"ADDED","object":{}})",
         "duplicate field `type` at line 1 column 22"},
        {"object twice", R"({"object":{},"type":"ERROR","object":{}})",
         "duplicate field `object` at line 1 column 36"},
        {"bare status line", R"({"kind":"Status","status":"Failure","code":410})",
         "missing field `type` at line 1 column 47"},
        {"object of the wrong shape after its type",
         R"({"type":"ADDED","object":{"metadata":{}}})",
         "missing field `spec` at line 1 column 40"},
        {"object of the wrong shape before its type", R"({"object":{"metadata":7},"type":"MODIFIED"})",
         "invalid type: integer `7`, expected struct ObjectMeta at line 1 column 23"},
        {"bookmark without resourceVersion",
         R"({"type":"BOOKMARK","object":{"kind":"K","apiVersion":"v","metadata":{}}})",
         "missing field `resourceVersion` at line 1 column 70"},
        {"bookmark without kind",
         R"({"type":"BOOKMARK","object":{"apiVersion":"v","metadata":{"resourceVersion":"1"}}})",
         "missing field `kind` at line 1 column 81"},
        {"error event without code", R"({"type":"ERROR","object":{"status":"Failure"}})",
         "missing field `code` at line 1 column 45"},
        {"line not an object", R"("ADDED")",
         "invalid type: string \"ADDED\", expected struct WatchEvent at line 1 column 7"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto event = crd::decode_event<NodeOS>(row.line);
        ASSERT_FALSE(event.has_value());
        EXPECT_EQ(event.error().kind, jsonread::DecodeErrorKind::Data);
        EXPECT_EQ(event.error().display(), row.display);
    }
}

TEST(event_reader, reports_cut_off_and_empty_lines_as_eof) {
    const std::string full = R"({"type":"ADDED","object":)" + nodeos_object +
                             R"(,"extra":[true,false,null,-1.5e3,"\u00e9"]})";
    // Starts with the empty line and ends one character short of the full one. The view shares the
    // buffer of the full text, so a reader that ran past its end would find the rest there and not
    // report Eof.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        SCOPED_TRACE(full.substr(0, cut));
        auto event = crd::decode_event<NodeOS>(std::string_view(full).substr(0, cut));
        ASSERT_FALSE(event.has_value());
        EXPECT_EQ(event.error().kind, jsonread::DecodeErrorKind::Eof) << event.error().display();
    }
    // A cut-off line is Eof even when what came before it has the wrong shape.
    auto bad_then_cut = crd::decode_event<NodeOS>(R"({"type":"added","object":{"metadata")");
    ASSERT_FALSE(bad_then_cut.has_value());
    EXPECT_EQ(bad_then_cut.error().kind, jsonread::DecodeErrorKind::Eof);

    // The text is not cut off here: a bracket stands where a key or a closing brace belongs, so
    // the kind is Syntax.
    auto broken = crd::decode_event<NodeOS>(R"({"type":"ADDED","object":{]})");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, jsonread::DecodeErrorKind::Syntax);
}

}  // namespace
