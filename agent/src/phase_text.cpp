#include "phase_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace agent::phase {

std::string idle(std::string_view version) { return fmt::format("Idle: {}", version); }

std::string waiting_for_window(std::string_view window, std::string_view opens_utc) {
    return fmt::format("Waiting: maintenance window {}, opens {}", window, opens_utc);
}

std::string waiting_for_no_nodeos(std::string_view opstype, std::string_view version) {
    return fmt::format("Waiting: no NodeOS with opstype {} and osversion {}", opstype, version);
}

std::string waiting_for_many_nodeos(std::size_t count, std::string_view opstype, std::string_view version,
                                    const std::vector<std::string>& names) {
    return fmt::format("Waiting: {} NodeOS match opstype {} and osversion {} ({})", count, opstype, version,
                       fmt::join(names, ", "));
}

std::string downloading(std::string_view version, std::optional<int> percent) {
    if (!percent) return fmt::format("Downloading {}", version);
    return fmt::format("Downloading {}: {}%", version, *percent);
}

std::string verifying(std::string_view version) { return fmt::format("Verifying {}", version); }
std::string cordoned() { return "Cordoned"; }
std::string draining() { return "Draining"; }
std::string installing(std::string_view version) { return fmt::format("Installing {}", version); }
std::string rebooting(std::string_view version) { return fmt::format("Rebooting into {}", version); }
std::string checking(std::string_view version) { return fmt::format("Checking {}", version); }

std::string retrying(int attempt, int max_attempts, std::string_view reason) {
    return fmt::format("Retrying (attempt {} of {}): {}", attempt, max_attempts, reason);
}

std::string failed(std::string_view reason) { return fmt::format("{}{}", failed_prefix, reason); }
std::string released(std::string_view reason) { return fmt::format("Released: {}", reason); }

}  // namespace agent::phase
