// Reading one watch line as an event. The object may come before its type, so both values are
// located first and the object is read once the type says how.
#include "crd/resource_event.hpp"

#include <array>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "jsonread/decode.hpp"
#include "resource_fields.hpp"

namespace crd {
namespace {

using jsonread::Cursor;
using jsonread::Fault;
using jsonread::Outcome;
using jsonread::TokenKind;

// What a BOOKMARK event's object must hold; the rest of it is skipped.
struct BookmarkMeta {
    std::string resource_version;
    // Optional so that a bookmark without annotations is still accepted; read_bookmark then leaves
    // the map of the event empty.
    std::optional<std::map<std::string, std::string>> annotations;
};

// The first two members are never copied into the Bookmark. They are here so that an object
// lacking apiVersion or kind is refused.
struct BookmarkObject {
    std::string api_version;
    std::string kind;
    BookmarkMeta metadata;
};

// Where the two values of an event line start; the record reader checks the keys.
struct EventParts {
    // Both are token positions to hand to Cursor::seek, not byte offsets into the line. The zeros
    // do not survive a successful read, since both keys are required.
    std::size_t type = 0;
    std::size_t object = 0;
};

// Any value, taken as the token where it starts and skipped.
struct TokenAt {
    // Nothing about the value is judged here. Skipping it whole leaves the cursor where the record
    // reader expects the next key, and the saved position lets EventReader come back to it later.
    static Outcome read(Cursor& cursor, std::size_t& out) {
        out = cursor.position();
        cursor.skip_value();
        return {};
    }
};

}  // namespace
}  // namespace crd

template <>
struct jsonread::RecordSpec<crd::BookmarkMeta> {
    using T = crd::BookmarkMeta;
    static constexpr std::string_view name = "BookmarkMeta";
    static constexpr auto fields = std::tuple{
        field<&T::resource_version>("resourceVersion"),
        field<&T::annotations>("annotations"),
    };
};

template <>
struct jsonread::RecordSpec<crd::EventParts> {
    using T = crd::EventParts;
    static constexpr std::string_view name = "WatchEvent";
    // Restricts the event to the keyed form, so an array holding a type and an object is not taken
    // as an event.
    static constexpr bool object_form_only = true;
    static constexpr auto fields = std::tuple{
        field<&T::type, crd::TokenAt>("type"),
        field<&T::object, crd::TokenAt>("object"),
    };
};

template <>
struct jsonread::RecordSpec<crd::BookmarkObject> {
    using T = crd::BookmarkObject;
    static constexpr std::string_view name = "BookmarkObject";
    static constexpr auto fields = std::tuple{
        field<&T::api_version>("apiVersion"),
        field<&T::kind>("kind"),
        field<&T::metadata>("metadata"),
    };
};

namespace crd {
namespace {

// The index of a word is what read_event_type returns and what the switch in EventReader::read
// branches on, so this order and the case numbers must change together. "DELETED" stands at index
// 2 and leads to case 2. The list is also spelled out in the message for an unknown type.
constexpr std::array<std::string_view, 5> event_types = {"ADDED", "MODIFIED", "DELETED",
                                                         "BOOKMARK", "ERROR"};

// The comparison is exact, so "added" in lower case ends as an unknown variant. Both faults refer
// to the type's own token, because the caller moves the cursor there first.
std::expected<std::size_t, Fault> read_event_type(const Cursor& cursor) {
    if (cursor.peek().kind != TokenKind::String) {
        return std::unexpected(jsonread::invalid_type(cursor, "a string"));
    }
    const std::string_view word = cursor.peek().text();
    for (std::size_t i = 0; i < event_types.size(); ++i) {
        if (event_types[i] == word) return i;
    }
    return std::unexpected(Fault{
        fmt::format("unknown variant `{}`, expected one of `ADDED`, `MODIFIED`, `DELETED`, "
                    "`BOOKMARK`, `ERROR`",
                    word),
        cursor.position()});
}

// Kind is one of the wrappers Added, Modified or Deleted. The variant is switched to it before
// reading so that the object is filled in place. When the read fails, out therefore already holds
// that alternative, perhaps partly filled, and only the returned outcome tells.
template <class T, template <class> class Kind>
Outcome read_object_event(Cursor& cursor, ResourceEvent<T>& out) {
    auto& event = out.template emplace<Kind<T>>();
    return jsonread::Codec<T>::read(cursor, event.object);
}

Outcome read_bookmark(Cursor& cursor, Bookmark& out) {
    BookmarkObject object;
    if (auto read = jsonread::Codec<BookmarkObject>::read(cursor, object); !read) return read;
    out.resource_version = std::move(object.metadata.resource_version);
    if (object.metadata.annotations) out.annotations = std::move(*object.metadata.annotations);
    return {};
}

// Works in two passes over the same tokens. For a line with the object first and then type
// "MODIFIED", the first pass notes both positions, the second reads the type as index 1, and only
// then is the object read as a Modified.
template <class T>
struct EventReader {
    static Outcome read(Cursor& cursor, ResourceEvent<T>& out) {
        EventParts parts;
        if (auto located = jsonread::Codec<EventParts>::read(cursor, parts); !located) return located;
        // This is the end of the whole event. It has to be noted before the seeks below, which
        // move the cursor back into the event.
        const std::size_t after = cursor.position();
        cursor.seek(parts.type);
        auto type = read_event_type(cursor);
        if (!type) return std::unexpected(std::move(type.error()));
        cursor.seek(parts.object);
        Outcome read;
        switch (*type) {
            case 0: read = read_object_event<T, Added>(cursor, out); break;
            case 1: read = read_object_event<T, Modified>(cursor, out); break;
            case 2: read = read_object_event<T, Deleted>(cursor, out); break;
            case 3: read = read_bookmark(cursor, out.template emplace<Bookmark>()); break;
            // Index 4, "ERROR", is the only one left here, as read_event_type returns nothing
            // above it.
            default:
                read = jsonread::Codec<ErrorStatus>::read(cursor,
                                                          out.template emplace<ErrorEvent>().status);
                break;
        }
        // Puts the cursor behind the event whichever of the two values came last. Without it, a
        // line with the object first would leave the cursor in front of the type key.
        cursor.seek(after);
        return read;
    }
};

}  // namespace

template <class T>
std::expected<ResourceEvent<T>, jsonread::DecodeError> decode_event(std::string_view line) {
    // The reader is named explicitly because an event is a variant whose alternative depends on
    // the type word, which a single field table cannot express.
    return jsonread::decode<ResourceEvent<T>, EventReader<T>>(line);
}

template std::expected<ResourceEvent<NodeOS>, jsonread::DecodeError> decode_event<NodeOS>(
    std::string_view);
template std::expected<ResourceEvent<NodeInstance>, jsonread::DecodeError>
decode_event<NodeInstance>(std::string_view);

}  // namespace crd
