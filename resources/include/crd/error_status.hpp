// ErrorStatus: the readable part of a Kubernetes Status object sent with an error answer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "jsonread/decode_error.hpp"

namespace crd {

struct ErrorStatus {
    std::string status;    // required
    std::string message;   // "" when absent
    std::string reason;    // "" when absent
    std::uint16_t code = 0;  // required, 0..65535
};

// Reads a Status body: an object with "status" (string) and "code" (0..65535) required,
// "message" and "reason" strings when present, every other key skipped.
std::expected<ErrorStatus, jsonread::DecodeError> decode_error_status(std::string_view text);

// ErrorStatus { status: "Failure", message: "...", reason: "NotFound", code: 404 }
std::string debug_text(const ErrorStatus& status);

}  // namespace crd
