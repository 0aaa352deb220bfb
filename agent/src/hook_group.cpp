#include "hook_group.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "log_target.hpp"
#include "logging/logger.hpp"
#include "process_group.hpp"
#include "state_store.hpp"

namespace agent {
namespace {

// Long enough for processes that are writing to a slow disk when they are killed.
constexpr std::chrono::seconds longest_end{10};

struct RecordedGroup {
    pid_t group = 0;
    std::string boot_id;
    unsigned long long start_time = 0;
};

std::optional<RecordedGroup> read_record(const std::filesystem::path& file) {
    std::ifstream stream(file);
    RecordedGroup record;
    if (!(stream >> record.group >> record.boot_id >> record.start_time)) return std::nullopt;
    return record;
}

// A damaged record must never make the agent kill everything, or itself.
bool still_the_recorded_leader(const RecordedGroup& record) {
    if (record.group <= 1 || record.group == ::getpgrp()) return false;
    if (record.boot_id.empty() || record.boot_id != current_boot_id()) return false;
    return process_start_time(record.group) == record.start_time;
}

}  // namespace

std::expected<void, std::string> record_group(const std::filesystem::path& file, pid_t leader) {
    const auto start_time = process_start_time(leader);
    if (!start_time) return std::unexpected(fmt::format("cannot read the start time of process {}", leader));
    std::string boot_id = current_boot_id();
    // An unknown boot cannot prove the leader later: the record would then never be acted on.
    if (boot_id.empty()) boot_id = "-";
    return write_file_durably(file, fmt::format("{} {} {}\n", leader, boot_id, *start_time));
}

void end_recorded_group(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return;
    const auto record = read_record(file);
    if (record && still_the_recorded_leader(*record)) {
        const bool ended = end_group(record->group, longest_end);
        logging::warn(log_target, "ended the process group {} of a hook that an earlier agent left running", record->group);
        if (!ended) logging::warn(log_target, "process group {} still has live members after SIGKILL", record->group);
    }
    forget_group(file);
}

void forget_group(const std::filesystem::path& file) {
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) logging::warn(log_target, "cannot remove {}: {}", file.string(), error.message());
}

}  // namespace agent
