/*
 * Turns the bytes of a zoneinfo file into two parallel tables, transition instants and the offset
 * that holds from each, and answers offset queries by binary search in them. Loading checks the
 * name, reads the whole file and hands the bytes to the parser, which reads the header, skips the
 * 32-bit block when a 64-bit one follows, fills the tables and takes the rule text from the
 * footer. A query falls to the initial offset, a table entry or the rule, depending on where the
 * instant lies.
 */
#include "time_zone.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace agent {
namespace {

// Reads big-endian integers and byte runs from the file's bytes; any read past the end fails the
// whole file.
class ByteReader {
public:
    explicit ByteReader(std::string_view bytes) : rest_(bytes) {}

    bool ok() const { return ok_; }
    std::string_view rest() const { return rest_; }

    // Failure sticks: after one read past the end, later reads give nothing, so a caller can read
    // many fields and test ok() once.
    std::string_view take(std::size_t count) {
        if (!ok_ || count > rest_.size()) {
            ok_ = false;
            return {};
        }
        const std::string_view piece = rest_.substr(0, count);
        rest_.remove_prefix(count);
        return piece;
    }
    std::int64_t integer(std::size_t width) {
        const std::string_view piece = take(width);
        if (!ok_) return 0;
        std::uint64_t value = 0;
        for (char byte : piece) value = (value << 8) | static_cast<unsigned char>(byte);
        // Narrow values are sign-extended by hand: the four bytes FF FF F1 F0 have their top bit
        // set, so the upper half is filled with ones and the result is -3600, one hour west.
        if (width < 8 && (value >> (width * 8 - 1)) != 0) value |= ~std::uint64_t{0} << (width * 8);
        return static_cast<std::int64_t>(value);
    }

private:
    std::string_view rest_;
    bool ok_ = true;
};

struct Counts {
    std::size_t utc_indicators = 0, standard_indicators = 0, leaps = 0, transitions = 0, types = 0, characters = 0;
};

std::optional<std::pair<char, Counts>> read_header(ByteReader& reader) {
    if (reader.take(4) != "TZif") return std::nullopt;
    const std::string_view version = reader.take(1);
    reader.take(15);
    Counts counts;
    // The list follows the order of the counts in the file, so it must not be rearranged.
    for (std::size_t* field : {&counts.utc_indicators, &counts.standard_indicators, &counts.leaps, &counts.transitions,
                               &counts.types, &counts.characters}) {
        const std::int64_t value = reader.integer(4);
        if (value < 0) return std::nullopt;
        *field = static_cast<std::size_t>(value);
    }
    // At least one type is required because from_tzif takes the first one as the offset before any
    // transition.
    if (!reader.ok() || counts.types == 0) return std::nullopt;
    return std::pair{version.empty() ? '\0' : version.front(), counts};
}

// A transition is a time plus a one-byte type index, and a type is 6 bytes. With 2 transitions, 2
// types and 8 characters, 4-byte times give 10 + 12 + 8 = 30 bytes and 8-byte times give 38.
std::size_t data_size(const Counts& counts, std::size_t time_width) {
    return counts.transitions * (time_width + 1) + counts.types * 6 + counts.characters +
           counts.leaps * (time_width + 4) + counts.standard_indicators + counts.utc_indicators;
}

}  // namespace

TimeZone TimeZone::utc() {
    TimeZone zone;
    zone.name_ = "UTC";
    return zone;
}

std::expected<TimeZone, std::string> TimeZone::from_tzif(std::string name, std::string_view bytes) {
    auto fail = [&](std::string_view what) {
        return std::unexpected(fmt::format("time zone {}: {}", name, what));
    };
    ByteReader reader(bytes);
    auto header = read_header(reader);
    if (!header) return fail("not zoneinfo data");
    std::size_t time_width = 4;
    if (header->first >= '2') {
        // The first block is the 32-bit form kept for old readers; the second has 64-bit times.
        reader.take(data_size(header->second, 4));
        header = read_header(reader);
        if (!header) return fail("zoneinfo data cut short");
        time_width = 8;
    }
    const Counts counts = header->second;
    TimeZone zone;
    zone.name_ = std::move(name);
    for (std::size_t index = 0; index < counts.transitions; ++index) {
        zone.transitions_.push_back(reader.integer(time_width));
    }
    std::vector<std::size_t> type_of_transition;
    for (std::size_t index = 0; index < counts.transitions; ++index) {
        // The mask undoes the sign extension of integer(): index byte 200 would otherwise come
        // back as -56.
        type_of_transition.push_back(static_cast<std::size_t>(reader.integer(1) & 0xff));
    }
    std::vector<int> type_offsets;
    for (std::size_t index = 0; index < counts.types; ++index) {
        type_offsets.push_back(static_cast<int>(reader.integer(4)));
        reader.take(2);
    }
    // Nothing here is used, but it must be stepped over so that rest() starts at the footer.
    reader.take(counts.characters + counts.leaps * (time_width + 4) + counts.standard_indicators +
                counts.utc_indicators);
    if (!reader.ok()) return fail("zoneinfo data cut short");
    for (std::size_t type : type_of_transition) {
        if (type >= type_offsets.size()) return fail("a transition names a type that is not there");
        zone.offsets_.push_back(type_offsets[type]);
    }
    zone.initial_offset_ = type_offsets.front();
    // offset_at searches by bisection, which needs ascending instants; equal neighbours pass, and
    // the later one wins.
    if (!std::is_sorted(zone.transitions_.begin(), zone.transitions_.end())) return fail("transitions out of order");
    if (time_width == 8) {
        const std::string_view footer = reader.rest();
        if (footer.size() >= 2 && footer.front() == '\n') {
            // The rule stands between two newlines: for "\nUTC0\n" the second is at position 5, so
            // 4 characters are taken. An empty text leaves the zone without a rule.
            const std::string_view text = footer.substr(1, footer.find('\n', 1) - 1);
            if (!text.empty()) {
                auto rule = ZoneRule::parse(text);
                if (!rule) return fail(rule.error());
                zone.rule_ = std::move(*rule);
            }
        }
    }
    return zone;
}

std::expected<TimeZone, std::string> TimeZone::load(std::string_view name, const std::filesystem::path& zoneinfo_dir) {
    if (name == "UTC") return utc();
    const bool well_formed = !name.empty() && name.front() != '/' && name.find("..") == std::string_view::npos &&
                             std::all_of(name.begin(), name.end(), [](char c) {
                                 return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' ||
                                        c == '-' || c == '+';
                             });
    if (!well_formed) return std::unexpected(fmt::format("'{}' is not a time zone name", name));
    const std::filesystem::path file = zoneinfo_dir / std::string(name);
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        return std::unexpected(fmt::format("time zone {}: cannot read {} (is the zoneinfo database installed? "
                                           "TZDIR names another folder)",
                                           name, file.string()));
    }
    const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    return from_tzif(std::string(name), bytes);
}

int TimeZone::offset_at(std::chrono::sys_seconds instant) const {
    const std::int64_t seconds = instant.time_since_epoch().count();
    // Finds the first transition later than the instant, so the one before it is in force. With
    // transitions 100 and 200, instant 99 gets the initial offset, 100 gets the first entry, and
    // 200 gets the rule or, without one, the second entry.
    const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), seconds);
    if (after == transitions_.begin()) {
        // A zone that has never changed its listed offset may carry only a rule, which then covers
        // all time.
        if (transitions_.empty() && rule_) return rule_->offset_at(instant);
        return initial_offset_;
    }
    if (after == transitions_.end() && rule_) return rule_->offset_at(instant);
    return offsets_[static_cast<std::size_t>(std::distance(transitions_.begin(), after) - 1)];
}

}  // namespace agent
