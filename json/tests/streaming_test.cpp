// Reading a long array item by item must give exactly what reading the whole text gives:
// the same values, and the same faults at the same places.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "jsonread/debug_text.hpp"
#include "jsonread/decode.hpp"
#include "sample_record.hpp"

namespace sample {

struct SampleList {
    std::optional<std::string> kind;
    std::vector<Sample> items;
};

}  // namespace sample

template <>
struct jsonread::RecordSpec<sample::SampleList> {
    static constexpr std::string_view name = "SampleList";
    static constexpr auto fields = std::tuple{
        field<&sample::SampleList::kind>("kind"),
        field<&sample::SampleList::items, NullAsEmpty<sample::Sample>>("items", Presence::Required),
    };
};

namespace {

using sample::SampleList;

std::string outcome_text(const std::expected<SampleList, jsonread::DecodeError>& result) {
    if (!result) return "error: " + result.error().display();
    std::string text = fmt::format("kind {} items", jsonread::debug_string(result->kind));
    for (const sample::Sample& item : result->items) text += " " + jsonread::debug_string(item);
    return text;
}

void expect_same_as_whole_reading(std::string_view text) {
    const auto streamed = jsonread::decode_streaming(text, "items", &SampleList::items);
    const auto whole = jsonread::decode<SampleList>(text);
    EXPECT_EQ(outcome_text(streamed), outcome_text(whole));
}

TEST(streamed_array, reads_like_the_whole_text) {
    const std::string_view item = R"({"name":"a","count":1,"password":""})";
    const std::string rows[] = {
        fmt::format(R"({{"kind":"L","items":[{0},{0}]}})", item),
        R"({"items":[{"name":"q\"\u00e9","count":2,"password":"s\\","labels":{"k\n":"v\t"}},)"
        R"(["arr",3,null,["t"],{"a":"b"},true,"p"]]})",
        R"({"items":[]})",
        R"({"items":null,"kind":null})",
        R"({"kind":"L"})",
        fmt::format(R"({{"items":[{0}],"kind":"L","items":[{0}]}})", item),
        fmt::format(R"({{"items":[{0},{{"name":"b","count":"x","password":""}},{0}]}})", item),
        fmt::format(R"({{"items":[{0},{{"count":1}},{0}], "kind": tru}})", item),
        fmt::format(R"({{"items":[{0},5]}})", item),
        fmt::format(R"({{"items":[{0}, {{"name":"b"}}]}})", item),
        fmt::format(R"({{"other":{{"items":[1,2]}},"items":[{0}]}})", item),
        fmt::format(R"({{"it\u0065ms":[{0}]}})", item),
        fmt::format(R"([{0}])", item),
        fmt::format(R"({{"items":[{0}])", item),
        fmt::format(R"({{"items":{0}}})", item),
    };
    for (const std::string& text : rows) {
        SCOPED_TRACE(text);
        expect_same_as_whole_reading(text);
    }
}

// Unescaped texts are kept in reused blocks while items pass; every item must still read its
// own texts, also next to one text larger than a block.
TEST(streamed_array, keeps_each_items_unescaped_texts) {
    std::string text = R"({"items":[)";
    for (int i = 0; i < 300; ++i) {
        const std::string name =
            i == 150 ? std::string(100'000, 'x') + "\\\"" : fmt::format("n\\\"{}", i);
        text += fmt::format(R"({}{{"name":"{}","count":{},"password":"p\n{}"}})",
                            i == 0 ? "" : ",", name, i, i);
    }
    text += "]}";
    std::vector<sample::Sample> taken;
    auto take = [](void* context, const jsonread::Token* tokens, std::size_t first) {
        jsonread::Cursor cursor(tokens);
        cursor.seek(first);
        auto& out = *static_cast<std::vector<sample::Sample>*>(context);
        return jsonread::Codec<sample::Sample>::read(cursor, out.emplace_back()).has_value();
    };
    jsonread::Tape tape;
    ASSERT_TRUE(tape.load_streaming(text, jsonread::ElementSink{"items", take, nullptr, &taken}));
    // Only the emptied array stays: object, key, array begin and end, object end, End.
    EXPECT_EQ(tape.tokens().size(), 6U);
    ASSERT_EQ(taken.size(), 300U);
    for (int i = 0; i < 300; ++i) {
        const sample::Sample& read = taken[static_cast<std::size_t>(i)];
        EXPECT_EQ(read.name, i == 150 ? std::string(100'000, 'x') + "\"" : fmt::format("n\"{}", i));
        EXPECT_EQ(read.password, fmt::format("p\n{}", i));
    }
    expect_same_as_whole_reading(text);
}

// Released room is used again, and a mark taken after a release counts only what is kept.
TEST(text_store, reuses_released_room_without_touching_older_texts) {
    jsonread::TextStore store;
    const std::string_view first = store.keep("first");
    const auto start = store.mark();
    store.keep(std::string(100'000, 'x'));  // larger than a block: a block of its own
    store.release(start);
    const auto again = store.mark();
    store.keep(std::string(70'000, 'y'));  // fits the released large block
    store.release(again);
    const std::string_view second = store.keep("second");
    EXPECT_EQ(first, "first");
    EXPECT_EQ(second, "second");
    EXPECT_EQ(second.data(), first.data() + first.size());
}

}  // namespace
