// Reading a NodeInstance list answer into views: every item is checked by the NodeInstance
// reader itself, then the parts a run looks at are picked out of the item's tokens.
#include "crd/nodeinstance_list.hpp"

#include <utility>

#include "jsonread/decode.hpp"
#include "jsonread/field_lookup.hpp"
#include "list_answer.hpp"

namespace crd {
namespace {

using jsonread::Token;
using jsonread::TokenKind;

// Where the texts of the items being read are kept.
struct Reading {
    std::string_view body;
    jsonread::TextStore& unescaped;
    std::vector<ListedNodeInstance>& items;

    // A text of the tape as the list keeps it: where it stands in the body, else (unescaped on
    // the tape, which is dropped item by item) a copy in the list's arena.
    std::string_view kept(std::string_view text) const {
        const bool in_body = text.data() >= body.data() && text.data() + text.size() <= body.data() + body.size();
        return in_body ? text : unescaped.keep(text);
    }

    std::optional<std::string_view> optional_text(const Token* tokens, std::optional<std::size_t> at) const {
        if (!at || tokens[*at].kind != TokenKind::String) return std::nullopt;
        return kept(tokens[*at].text());
    }
};

ListedObjectMeta listed_meta(const Reading& reading, const Token* tokens, std::size_t at) {
    const auto [name, generate_name] =
        jsonread::find_fields<ObjectMeta, 2>(tokens, at, {"name", "generateName"});
    return {reading.optional_text(tokens, name), reading.optional_text(tokens, generate_name)};
}

ListedNodeInstanceSpec listed_spec(const Reading& reading, const Token* tokens, std::size_t at) {
    const auto [hostname, status, upversion, version, upcount] = jsonread::find_fields<NodeInstanceSpec, 5>(
        tokens, at, {"hostname", "status", "upversion", "version", "upcount"});
    // Every field of the spec is required, so each is there.
    auto text = [&](std::optional<std::size_t> found) { return reading.kept(tokens[*found].text()); };
    return {text(hostname), text(status), text(upversion), text(version),
            static_cast<std::int32_t>(tokens[*upcount].int_value)};
}

// The views of an item that the NodeInstance reader has accepted at token `at`.
ListedNodeInstance listed(const Reading& reading, const Token* tokens, std::size_t at) {
    const auto [metadata, spec, status] =
        jsonread::find_fields<NodeInstance, 3>(tokens, at, {"metadata", "spec", "status"});
    ListedNodeInstance item;
    item.metadata = listed_meta(reading, tokens, *metadata);
    item.spec = listed_spec(reading, tokens, *spec);
    if (status && tokens[*status].kind != TokenKind::Null) {
        item.status.emplace().phase =
            reading.optional_text(tokens, jsonread::find_field<NodeInstanceStatus>(tokens, *status, "phase"));
    }
    return item;
}

bool take_item(void* context, const Token* tokens, std::size_t first) {
    auto& reading = *static_cast<Reading*>(context);
    jsonread::Cursor cursor(tokens);
    cursor.seek(first);
    if (!jsonread::Codec<NodeInstance>::check(cursor)) return false;
    reading.items.push_back(listed(reading, tokens, first));
    return true;
}

void expect_items(void* context, std::size_t count) { static_cast<Reading*>(context)->items.reserve(count); }

}  // namespace

std::string_view object_name(const ListedObjectMeta& metadata) {
    if (metadata.name) return *metadata.name;
    if (metadata.generate_name) return *metadata.generate_name;
    return {};
}

std::expected<NodeInstanceList, jsonread::DecodeError> NodeInstanceList::read(std::string& body) {
    NodeInstanceList list;
    list.body_ = std::make_unique<std::string>(std::move(body));
    const std::string_view text = *list.body_;
    Reading reading{text, list.unescaped_, list.items_};
    auto answer = jsonread::detail::read_streamed(text, jsonread::ElementSink{"items", &take_item, &expect_items, &reading},
                                                  &ListAnswer<NodeInstance>::items);
    if (!answer) {
        body = std::move(*list.body_);
        // Read again whole by the owning reader, which tells the fault and where it lies.
        auto whole = jsonread::decode<ListAnswer<NodeInstance>>(body);
        if (!whole) return std::unexpected(std::move(whole.error()));
        return std::unexpected(jsonread::DecodeError{jsonread::DecodeErrorKind::Data, "list answer read two ways"});
    }
    take_list_type(*answer, list.api_version_, list.kind_);
    list.metadata_ = std::move(answer->metadata);
    jsonread::detail::trim_excess(list.items_);
    return list;
}

std::optional<NodeInstance> NodeInstanceList::owned(std::size_t index) const {
    if (index >= items_.size()) return std::nullopt;
    struct Pick {
        std::size_t wanted;
        std::size_t seen = 0;
        NodeInstance value;
    } pick{index, 0, {}};
    auto take = [](void* context, const Token* tokens, std::size_t first) {
        auto& chosen = *static_cast<Pick*>(context);
        if (chosen.seen++ == chosen.wanted) {
            jsonread::Cursor cursor(tokens);
            cursor.seek(first);
            (void)jsonread::Codec<NodeInstance>::read(cursor, chosen.value);
        }
        return true;
    };
    jsonread::Tape tape;
    (void)tape.load_streaming(*body_, jsonread::ElementSink{"items", take, nullptr, &pick});
    return std::move(pick.value);
}

ResourceList<NodeInstance> NodeInstanceList::owned_list() const {
    if (!body_) return {};
    // The body was read as this very list before, so it reads again.
    auto whole = decode_list<NodeInstance>(*body_);
    return whole ? std::move(*whole) : ResourceList<NodeInstance>{};
}

}  // namespace crd
