// Finding a record's field by its key: a small open-addressed table, built at compile time,
// from a hash of the key's words and size to the field's index. A key costs one multiplication
// and, almost always, one comparison of two words, instead of a string comparison per field.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace jsonread {

// A key as two words: its first and its last eight bytes, overlapping when it is shorter than
// sixteen (the first and last four bytes below eight; single bytes below four). With the size
// they tell any key of up to sixteen bytes from every other; longer keys also compare the
// bytes between.
struct KeyWords {
    std::uint64_t first = 0;
    std::uint64_t last = 0;

    friend constexpr bool operator==(const KeyWords&, const KeyWords&) = default;
};

template <std::size_t Bytes>
constexpr std::uint64_t load_key_word(const char* at) {
    std::uint64_t word = 0;
    if consteval {
        for (std::size_t i = 0; i < Bytes; ++i) word |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
    } else {
        static_assert(std::endian::native == std::endian::little, "key words are read as little-endian");
        std::memcpy(&word, at, Bytes);
    }
    return word;
}

constexpr KeyWords key_words(std::string_view key) {
    const char* at = key.data();
    const std::size_t size = key.size();
    if (size >= 8) return {load_key_word<8>(at), load_key_word<8>(at + size - 8)};
    if (size >= 4) return {load_key_word<4>(at), load_key_word<4>(at + size - 4)};
    if (size == 0) return {};
    return {load_key_word<1>(at), load_key_word<1>(at + size / 2) | load_key_word<1>(at + size - 1) << 8};
}

template <std::size_t N>
class KeyTable {
public:
    explicit constexpr KeyTable(const std::array<std::string_view, N>& keys) : keys_(keys) {
        for (std::size_t i = 0; i < N; ++i) {
            const KeyWords words = key_words(keys[i]);
            std::size_t at = slot_of(words, keys[i].size());
            while (slots_[at].index != 0) at = (at + 1) % slot_count;
            slots_[at] = Slot{words, static_cast<std::uint32_t>(keys[i].size()), static_cast<std::uint32_t>(i + 1)};
        }
    }

    // The index of `key` among the keys; N when it is none of them.
    constexpr std::size_t find(std::string_view key) const {
        const KeyWords words = key_words(key);
        for (std::size_t at = slot_of(words, key.size());; at = (at + 1) % slot_count) {
            const Slot& slot = slots_[at];
            if (slot.index == 0) return N;
            if (slot.words != words || slot.size != key.size()) continue;
            const std::size_t index = slot.index - 1U;
            if (key.size() <= 16 || keys_[index].substr(8, key.size() - 16) == key.substr(8, key.size() - 16)) {
                return index;
            }
        }
    }

private:
    // At most half full, so a probe meets an empty slot soon.
    static constexpr std::size_t slot_count = std::bit_ceil(2 * N + 2);

    struct Slot {
        KeyWords words;
        std::uint32_t size = 0;
        std::uint32_t index = 0;  // the key's index + 1; 0 marks an empty slot
    };

    static constexpr std::size_t slot_of(const KeyWords& words, std::size_t size) {
        const std::uint64_t mixed = (words.first ^ (words.last >> 1) ^ size) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(mixed >> 32) % slot_count;
    }

    std::array<std::string_view, N> keys_;
    std::array<Slot, slot_count> slots_{};
};

}  // namespace jsonread
