// A small record family that exercises every reader of the core: text, integers, booleans,
// nested and optional records, sequences, maps and a secret field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "jsonread/record.hpp"

namespace sample {

struct Phase {
    std::optional<std::string> phase;
};

struct Sample {
    std::string name;
    std::int32_t count = 0;
    std::optional<Phase> status;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::map<std::string, std::string>> labels;
    std::optional<bool> enabled;
    std::string password;
};

}  // namespace sample

template <>
struct jsonread::RecordSpec<sample::Phase> {
    static constexpr std::string_view name = "Phase";
    static constexpr auto fields = std::tuple{field<&sample::Phase::phase>("phase")};
};

template <>
struct jsonread::RecordSpec<sample::Sample> {
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields = std::tuple{
        field<&sample::Sample::name>("name"),
        field<&sample::Sample::count>("count"),
        field<&sample::Sample::status>("status"),
        field<&sample::Sample::tags>("tags"),
        field<&sample::Sample::labels>("labels"),
        field<&sample::Sample::enabled>("enabled"),
        secret_field<&sample::Sample::password>("password"),
    };
};
