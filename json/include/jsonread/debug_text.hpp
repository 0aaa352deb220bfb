// Debug texts of readable values, in the style `Name { field: value, ... }`: text in debug
// quotes, absent values as None, present ones as Some(...), sequences in brackets, maps in
// braces. Record fields show under their JSON key in snake case (creationTimestamp becomes
// creation_timestamp); a secret field shows a placeholder instead of its value.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "jsonread/record.hpp"

namespace jsonread {

inline constexpr std::string_view redacted_placeholder = "\"<redacted>\"";

// "creationTimestamp" -> "creation_timestamp", "fieldsV1" -> "fields_v1".
std::string snake_case(std::string_view key);

inline void write_debug(std::string& out, const std::string& value) { out += debug_quote(value); }
inline void write_debug(std::string& out, bool value) { out += value ? "true" : "false"; }

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void write_debug(std::string& out, T value) {
    fmt::format_to(std::back_inserter(out), "{}", value);
}

template <class T>
void write_debug(std::string& out, const std::optional<T>& value);
template <class T>
void write_debug(std::string& out, const std::vector<T>& values);
template <class V>
void write_debug(std::string& out, const std::map<std::string, V>& values);
template <Record T>
void write_debug(std::string& out, const T& record);

template <class T>
void write_debug(std::string& out, const std::optional<T>& value) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    write_debug(out, *value);
    out += ')';
}

template <class T>
void write_debug(std::string& out, const std::vector<T>& values) {
    out += '[';
    const char* separator = "";
    for (const T& value : values) {
        out += separator;
        write_debug(out, value);
        separator = ", ";
    }
    out += ']';
}

template <class V>
void write_debug(std::string& out, const std::map<std::string, V>& values) {
    out += '{';
    const char* separator = "";
    for (const auto& [key, value] : values) {
        out += separator;
        write_debug(out, key);
        out += ": ";
        write_debug(out, value);
        separator = ", ";
    }
    out += '}';
}

template <Record T>
void write_debug(std::string& out, const T& record) {
    out += RecordSpec<T>::name;
    out += " { ";
    const char* separator = "";
    auto write_field = [&](const auto& declared) {
        out += separator;
        out += snake_case(declared.key);
        out += ": ";
        if (declared.redacted) {
            out += redacted_placeholder;
        } else {
            write_debug(out, record.*(declared.member));
        }
        separator = ", ";
    };
    std::apply([&](const auto&... declared) { (write_field(declared), ...); },
               RecordSpec<T>::fields);
    out += " }";
}

template <class T>
std::string debug_string(const T& value) {
    std::string out;
    write_debug(out, value);
    return out;
}

}  // namespace jsonread
