// Reading the Status object of an error answer.
#include "crd/error_status.hpp"

#include "jsonread/debug_text.hpp"
#include "jsonread/decode.hpp"
#include "meta_fields.hpp"

namespace crd {

std::expected<ErrorStatus, jsonread::DecodeError> decode_error_status(std::string_view text) {
    return jsonread::decode<ErrorStatus>(text);
}

std::string debug_text(const ErrorStatus& status) { return jsonread::debug_string(status); }

}  // namespace crd
