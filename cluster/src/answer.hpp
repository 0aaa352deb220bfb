// Reading the answers of list and patch requests: which status codes are errors, the UTF-8 check,
// the error answer read as a Status or rebuilt from the status line, and the WARN lines written
// when a body cannot be read. The typed decoding itself sits with the handles.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/client.hpp"
#include "cluster/cluster_error.hpp"
#include "jsonread/decode_error.hpp"

namespace cluster::detail {

inline constexpr std::string_view log_target = "nodeos::cluster";

// The message of the first invalid UTF-8 sequence, or none when the text is valid.
std::optional<std::string> utf8_failure(std::string_view text);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(unsigned status);

bool is_error_status(unsigned status);

// The Status body of an error answer, or the ErrorStatus rebuilt from the status code (with one
// WARN line) when the body is not a readable Status.
ClusterError error_answer(unsigned status, std::string_view body);

// The body of a success answer as text, or the failure of an error answer / a non-UTF-8 body.
std::expected<std::string, ClusterError> success_body(HttpResponse response);

// A success body that did not decode: the UTF-8 failure when it is not UTF-8, else the WARN line
// and the decoding failure.
ClusterError undecodable_body(std::string_view body, jsonread::DecodeError failure);

}  // namespace cluster::detail
