// Finds the lines a program logs at WARN and ERROR in its C++ source, and whether a document
// mentions each: the checks that keep docs/operations.md in step with the code. A call is found
// wherever the logger is called by its qualified name (`logging::warn(`, `logging::error(`, or
// `logging::log(` with `Level::Warn`/`Level::Error`), across lines and with its format string
// split into adjacent literals; comments and the text inside literals are never taken for calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace guide_check {

enum class LogLevel { Warn, Error };

struct LogCall {
    std::string file;  // as given to the scan
    int line = 0;      // where the call's name stands
    LogLevel level = LogLevel::Warn;
    // The format string with its escapes resolved; none when the argument is not made of string
    // literals alone (a variable, fmt::runtime(...)), so its text cannot be known from the source.
    std::optional<std::string> format;
};

std::vector<LogCall> find_log_calls(std::string_view source, std::string_view file);

// Every string literal of the source, adjacent ones joined, escapes resolved.
std::vector<std::string> string_literals(std::string_view source);

// The text between a format string's replacement fields, "{{" and "}}" read as braces:
// "watch error {}: {}" gives {"watch error ", ": "}. Empty pieces are left out.
std::vector<std::string> literal_pieces(std::string_view format);

// Whether the format string's own text holds a letter; one that does not ("{}{}", "{}, {}")
// says nothing by itself about the line it makes.
bool has_words(std::string_view format);

// Whether one line of `document` holds the pieces of `format` in order, each replacement field
// standing for any text (an example value, "…").
bool mentions(std::string_view document, std::string_view format);

std::string_view level_name(LogLevel level);

}  // namespace guide_check
