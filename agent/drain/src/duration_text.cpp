#include "duration_text.hpp"

#include <fmt/format.h>

namespace drain::detail {

std::string duration_text(std::chrono::milliseconds duration) {
    using namespace std::chrono;
    if (duration < seconds(1)) return fmt::format("{}ms", duration.count());
    const auto whole_hours = duration_cast<hours>(duration);
    const auto whole_minutes = duration_cast<minutes>(duration - whole_hours);
    const auto rest = duration - whole_hours - whole_minutes;
    std::string text;
    if (whole_hours.count() > 0) text += fmt::format("{}h", whole_hours.count());
    if (whole_minutes.count() > 0) text += fmt::format("{}m", whole_minutes.count());
    if (rest.count() == 0) return text;
    if (rest.count() % 1000 == 0) return text + fmt::format("{}s", rest.count() / 1000);
    // Trailing zeros of the fraction say nothing: 2.500s reads as 2.5s.
    auto fraction = fmt::format("{:03}", rest.count() % 1000);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    return text + fmt::format("{}.{}s", rest.count() / 1000, fraction);
}

}  // namespace drain::detail
