/*
 * Forwards parsing and formatting to the crd library unchanged, so the two cannot differ here.
 */
#include "duration.hpp"

#include "crd/duration.hpp"

namespace agent {

std::expected<std::chrono::milliseconds, std::string> parse_duration(std::string_view text) {
    return crd::parse_duration_ms(text);
}

std::string duration_text(std::chrono::milliseconds value) { return crd::duration_text(value); }

}  // namespace agent
