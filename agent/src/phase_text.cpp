/*
 * Builds each status text by putting a prefix constant from crd::phase in front of the variable
 * part, so a reader that tests only the prefix, as write_idle_phase does for failed and released
 * phases, is not affected by what follows it.
 */
#include "phase_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace agent::phase {

using namespace crd::phase;

// Nothing is put between prefix and version, here or in the other forms: a separating space or
// colon has to be part of the prefix constant.
std::string idle(std::string_view version) { return fmt::format("{}{}", idle_prefix, version); }

std::string waiting_for_window(std::string_view window, std::string_view opens_utc) {
    return fmt::format("{}maintenance window {}, opens {}", waiting_prefix, window, opens_utc);
}

std::string waiting_for_no_nodeos(std::string_view opstype, std::string_view version) {
    return fmt::format("{}no NodeOS with opstype {} and osversion {}", waiting_prefix, opstype, version);
}

// The count and the names are printed as given and not compared; names a and b with a count of 2
// end in "(a, b)".
std::string waiting_for_many_nodeos(std::size_t count, std::string_view opstype, std::string_view version,
                                    const std::vector<std::string>& names) {
    return fmt::format("{}{} NodeOS match opstype {} and osversion {} ({})", waiting_prefix, count, opstype, version,
                       fmt::join(names, ", "));
}

std::string downloading(std::string_view version, std::optional<int> percent) {
    // Tests whether a percentage was given, not its value, so 0 still prints as "0%".
    if (!percent) return fmt::format("{}{}", downloading_prefix, version);
    return fmt::format("{}{}: {}%", downloading_prefix, version, *percent);
}

std::string verifying(std::string_view version) { return fmt::format("{}{}", verifying_prefix, version); }
std::string cordoned() { return std::string(cordoned_text); }
std::string draining() { return std::string(draining_text); }
std::string installing(std::string_view version) { return fmt::format("{}{}", installing_prefix, version); }
std::string rebooting(std::string_view version) { return fmt::format("{}{}", rebooting_prefix, version); }
std::string checking(std::string_view version) { return fmt::format("{}{}", checking_prefix, version); }

// The attempt is printed unchanged, so a caller that counts from zero has to add one first.
std::string retrying(int attempt, int max_attempts, std::string_view reason) {
    return fmt::format("{}(attempt {} of {}): {}", retrying_prefix, attempt, max_attempts, reason);
}

std::string failed(std::string_view reason) { return fmt::format("{}{}", failed_prefix, reason); }
std::string released(std::string_view reason) { return fmt::format("{}{}", released_prefix, reason); }

}  // namespace agent::phase
