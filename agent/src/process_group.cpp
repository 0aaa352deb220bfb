/*
 * Reads process facts from /proc and uses them to end a process group and see that it is gone.
 * read_stat() does the parsing for both the start time of one process and the search for live
 * group members. end_group() repeats kill and search until the search finds nobody or the time is
 * up. It blocks its thread while it waits.
 */
#include "process_group.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

namespace agent {
namespace {

struct StatFields {
    char state = '?';
    pid_t group = 0;
    unsigned long long start_time = 0;
};

// /proc/PID/stat names the command in parentheses, and the name itself may hold spaces and
// parentheses: the fields after it start at its last ')'.
std::optional<StatFields> read_stat(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;  // fields[0] is field 3, the state
    std::string_view rest = std::string_view(text).substr(name_end + 1);
    // Twenty fields are enough: fields[0] is field 3, so fields[2] is field 5, the process group,
    // and fields[19] is field 22, the start time.
    while (!rest.empty() && fields.size() < 20) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
    StatFields parsed;
    parsed.state = fields[0].front();
    const auto group = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), parsed.group);
    const auto start = std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), parsed.start_time);
    if (group.ec != std::errc() || start.ec != std::errc()) return std::nullopt;
    return parsed;
}

// Z is a zombie, ended but not yet reaped, and X or x is dead. SIGKILL changes nothing for these,
// so waiting for them would only use up the limit.
bool alive(char state) { return state != 'Z' && state != 'X' && state != 'x'; }

}  // namespace

std::string read_boot_id(const std::filesystem::path& file) {
    std::ifstream stream(file);
    std::string id;
    std::getline(stream, id);
    while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
    return id;
}

std::string current_boot_id() { return read_boot_id("/proc/sys/kernel/random/boot_id"); }

// The ticks count from the boot, so two start times can be compared only when both were read under
// the same boot ID.
std::optional<unsigned long long> process_start_time(pid_t pid) {
    const auto fields = read_stat(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    if (!fields) return std::nullopt;
    return fields->start_time;
}

bool group_has_live_members(pid_t group) {
    // Without a member, not even one that has ended, the group is gone: no need to look further.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only the entries of /proc whose names are all digits are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto fields = read_stat(entry.path() / "stat");
        // A process that ends between the listing and this read has no stat file any more and is
        // passed over.
        if (fields && fields->group == group && alive(fields->state)) return true;
    }
    return false;
}

bool end_group(pid_t group, std::chrono::milliseconds limit) {
    // kill() with -1 would signal every process it may reach, and with 0 the caller's own group,
    // so these values must be turned away before the first signal.
    if (group <= 1 || group == ::getpgrp()) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Again on every round: a member that forked just as the first signal went out.
        ::kill(-group, SIGKILL);
        if (!group_has_live_members(group)) return true;
        // Checked after the kill and the search, so even a limit of zero sends one signal and
        // looks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace agent
