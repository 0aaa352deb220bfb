/*
 * Hands the duration to the crd formatter, keeping one grammar.
 */
#include "duration_text.hpp"

#include "crd/duration.hpp"

namespace drain::detail {

std::string duration_text(std::chrono::milliseconds duration) { return crd::duration_text(duration); }

}  // namespace drain::detail
