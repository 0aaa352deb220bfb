/*
 * Turns a WorkRecord into a line of JSON and back. Steps are written as the words in one table,
 * which both lookups scan, so a step that encode_record writes is read back as the same step.
 * decode_record is strict: text that is not an object, a missing required field, a wrong type or
 * an unknown step word gives an error and no partial record.
 */
#include "work_record.hpp"

#include <array>
#include <utility>

#include <boost/json.hpp>

namespace agent {
namespace {

// These words end up in stored records, so renaming one makes records already on disk undecodable.
// The size must match the entries: with one too few, the spare slot would pair Step::Started with
// an empty name, and an empty step would decode as started.
constexpr std::array<std::pair<Step, std::string_view>, 11> step_names{{
    {Step::Started, "started"},
    {Step::Downloaded, "downloaded"},
    {Step::Installed, "installed"},
    {Step::Cordoned, "cordoned"},
    {Step::Drained, "drained"},
    {Step::Staged, "staged"},
    {Step::RebootAsked, "reboot-asked"},
    {Step::Ready, "ready"},
    {Step::Uncordoned, "uncordoned"},
    {Step::Checked, "checked"},
    {Step::Failed, "failed"},
}};

// A missing key and a wrong type both return false and leave `into` as it was.
template <class Value>
bool read_field(const boost::json::object& object, std::string_view key, Value& into) {
    const auto* found = object.if_contains(key);
    if (found == nullptr) return false;
    if constexpr (std::is_same_v<Value, std::string>) {
        if (!found->is_string()) return false;
        into = std::string(found->get_string());
    } else if constexpr (std::is_same_v<Value, bool>) {
        if (!found->is_bool()) return false;
        into = found->get_bool();
    } else {
        // The parser yields an int64 only for whole numbers that fit one, so 1.0 or a number
        // beyond that range is refused.
        if (!found->is_int64()) return false;
        into = static_cast<Value>(found->get_int64());
    }
    return true;
}

}  // namespace

std::string_view step_name(Step step) {
    for (const auto& [value, name] : step_names) {
        if (value == step) return name;
    }
    // This word is not in the table, so step_from_name refuses a record carrying it.
    return "unknown";
}

std::optional<Step> step_from_name(std::string_view name) {
    for (const auto& [value, text] : step_names) {
        if (text == name) return value;
    }
    return std::nullopt;
}

// The keys must stay the same as those decode_record asks for.
std::string encode_record(const WorkRecord& record) {
    boost::json::object object{
        {"uid", record.uid},
        {"operation", record.operation},
        {"version", record.version},
        {"attempt", record.attempt},
        {"step", step_name(record.step)},
        {"cordonedByUs", record.cordoned_by_us},
        {"bootID", record.boot_id},
        {"kernelBootID", record.kernel_boot_id},
        {"rebootAskedAt", record.reboot_asked_at},
        {"checksum", record.checksum},
        {"hasImage", record.has_image},
        {"failure", record.failure},
    };
    return boost::json::serialize(object) + "\n";
}

std::expected<WorkRecord, std::string> decode_record(std::string_view text) {
    boost::system::error_code error;
    // With an error code the parser reports malformed text without throwing; the newline
    // encode_record appends is accepted as white space.
    const boost::json::value value = boost::json::parse(text, error);
    if (error || !value.is_object()) return std::unexpected(std::string("the work record is not a JSON object"));
    const boost::json::object& object = value.get_object();
    WorkRecord record;
    std::string step;
    const bool complete = read_field(object, "uid", record.uid) && read_field(object, "operation", record.operation) &&
                          read_field(object, "version", record.version) &&
                          read_field(object, "attempt", record.attempt) && read_field(object, "step", step) &&
                          read_field(object, "cordonedByUs", record.cordoned_by_us) &&
                          read_field(object, "bootID", record.boot_id) &&
                          read_field(object, "checksum", record.checksum) &&
                          read_field(object, "hasImage", record.has_image) &&
                          read_field(object, "failure", record.failure);
    // Fields added later may be missing from a record an older agent wrote.
    const bool later_fields_fit =
        (!object.contains("kernelBootID") || read_field(object, "kernelBootID", record.kernel_boot_id)) &&
        (!object.contains("rebootAskedAt") || read_field(object, "rebootAskedAt", record.reboot_asked_at));
    // A later field that is present with the wrong type still fails the record. An absent
    // kernelBootID stays empty, which rebooted_since_staged counts as a reboot.
    if (!complete || !later_fields_fit) {
        return std::unexpected(std::string("the work record lacks a field or has one of the wrong type"));
    }
    const auto parsed_step = step_from_name(step);
    if (!parsed_step) return std::unexpected("the work record names an unknown step '" + step + "'");
    record.step = *parsed_step;
    return record;
}

}  // namespace agent
