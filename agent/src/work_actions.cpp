/*
 * Carries out the steps that bring a node to a new image: fetch and verify the image, run the
 * installer, cordon and drain, note the boot IDs, run the reboot hook, wait for the node, uncordon
 * it, and check its version and health. Steps share the work record, which is saved once a step is
 * done, so that a restarted agent can tell how far the work came. The checksum last verified by
 * this process is kept in memory only, and spares a second check until a restart. Errors come back
 * as values that say whether another attempt may help.
 */
#include "work_actions.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "download/checksum.hpp"
#include "download/image_download.hpp"
#include "download/signature_fetch.hpp"
#include "duration.hpp"
#include "image_check.hpp"
#include "log_target.hpp"
#include "logging/logger.hpp"
#include "node_version.hpp"
#include "phase_text.hpp"
#include "signature/envelope.hpp"
#include "signature/image_verification.hpp"
#include "work_steps.hpp"

namespace agent {
namespace {

namespace asio = boost::asio;

// The flag splits errors in two: true for trouble that another attempt may get past, such as a
// lost connection or a failed hook, false for input that would fail the same way again.
StepResult failure(std::string reason) { return std::unexpected(AttemptFailure{std::move(reason), true}); }
StepResult unworkable(std::string reason) { return std::unexpected(AttemptFailure{std::move(reason), false}); }

// No percentage is given when the total is unknown or zero, which also avoids a division by zero.
// 150 of 600 gives 25, and 700 of 600 is held at 100.
std::optional<int> percent_of(std::uint64_t done, std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return std::nullopt;
    return static_cast<int>(std::min<std::uint64_t>(100, done * 100 / *total));
}

// The signature sits beside the image: its URL's path with ".sig" added, the query kept (a
// pre-signed URL's query is its credential, and a store that signs paths signs this one too).
std::string signature_url(std::string_view image_url) {
    // The suffix goes before the query or fragment, not at the end of the text: "/os/a.img?k=1"
    // becomes "/os/a.img.sig?k=1".
    const auto end_of_path = image_url.find_first_of("?#");
    if (end_of_path == std::string_view::npos) return std::string(image_url) + ".sig";
    return fmt::format("{}.sig{}", image_url.substr(0, end_of_path), image_url.substr(end_of_path));
}

std::expected<std::string, std::string> read_small_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected(fmt::format("cannot read {}", path.string()));
    // Room for one byte more than the limit: an oversized file comes back longer than allowed,
    // rather than cut to a length that would pass for a whole envelope.
    std::string text(signature::most_envelope_bytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text;
}

asio::awaitable<void> pause_for(std::chrono::milliseconds length) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, length);
    // as_tuple returns the timer's error code as a value, ignored here, so an aborted wait ends
    // the pause early without this await throwing.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// The drain pointer is used without a null check by cordon, drain and wait_ready, by stage when
// both reboot and drain are configured, and by uncordon when the cordon is ours. A caller that
// passes null must keep off those paths.
WorkActions::WorkActions(const AgentConfig& config, const StateStore& store, const drain::NodeDrain* drain,
                         PhaseWriter& phases, std::optional<std::string> stop_after,
                         std::span<const signature::TrustedKey> image_keys)
    : config_(config),
      store_(store),
      drain_(drain),
      phases_(phases),
      stop_after_(std::move(stop_after)),
      image_keys_(image_keys) {}

std::expected<void, std::string> WorkActions::record_step(WorkRecord& record, Step step) const {
    // The step is set in memory before the save, so after a failed save the caller's record is
    // ahead of the one on disk.
    record.step = step;
    if (auto saved = store_.save(record); !saved) return saved;
    if (stop_after_ && *stop_after_ == step_name(step)) {
        logging::warn(log_target, "stopping with SIGKILL after recording step {}, as NODEOS_AGENT_TEST_KILL_AFTER asks",
                      step_name(step));
        std::raise(SIGKILL);
    }
    return {};
}

StepResult WorkActions::recorded(WorkRecord& record, Step step) const {
    if (auto saved = record_step(record, step); !saved) return failure("cannot record the step: " + saved.error());
    return {};
}

std::vector<std::pair<std::string, std::string>> WorkActions::hook_environment(const WorkRecord& record) const {
    std::vector<std::pair<std::string, std::string>> environment{
        {"NODEOS_OPERATION", operation_of(record.operation)},
        {"NODEOS_VERSION", record.version},
        {"NODEOS_CHECKSUM", record.checksum},
        {"NODEOS_NODE", config_.node},
    };
    // The variable is absent, not empty, when the work has no image, so a hook can test for its
    // presence.
    if (record.has_image) environment.emplace_back("NODEOS_IMAGE", image_as_hooks_see_it());
    return environment;
}

// Below a host root, the hooks see the state folder at its host path: the part after the root when
// the folder is inside it, else the same path (the folder mounted where it is on the host).
std::string WorkActions::image_as_hooks_see_it() const {
    const std::filesystem::path image = store_.image_path();
    if (config_.host_root.empty()) return image.string();
    // With root "/host", the image "/host/var/agent/image" is relative as "var/agent/image" and is
    // shown as "/var/agent/image". "/srv/agent/image" gives "../srv/agent/image", which starts
    // outside the root, so the path stays as it is. An empty result means that no relative path
    // exists.
    const std::filesystem::path inside = image.lexically_relative(config_.host_root);
    if (inside.empty() || *inside.begin() == "..") return image.string();
    return (std::filesystem::path("/") / inside).string();
}

asio::awaitable<StepResult> WorkActions::download(WorkRecord& record, crd::NodeOS nodeos) {
    const crd::NodeOSSpec& spec = nodeos.spec;
    const std::string name = crd::object_name(nodeos.metadata);
    if (spec.downloadurl.empty()) {
        if (!spec.checksum.empty()) co_return unworkable(fmt::format("NodeOS {} has a checksum but no downloadurl", name));
        logging::info(log_target, "NodeOS {} names no image: nothing to download", name);
        // Clears what an earlier attempt may have left in the record: install then skips the image
        // check, and the hooks get no image path. The checksum goes too, as there is nothing for
        // it to describe.
        record.has_image = false;
        record.checksum.clear();
        co_return recorded(record, Step::Downloaded);
    }
    // Parsed here so that a bad checksum is refused before any work; fetch parses the same text
    // again and dereferences the result unchecked, so it must be reached through this test.
    const auto digest = download::parse_checksum(spec.checksum);
    if (!digest) co_return unworkable(fmt::format("NodeOS {}: {}", name, digest.error()));
    StepResult fetched = co_await fetch(record, nodeos);
    co_return fetched;
}

asio::awaitable<StepResult> WorkActions::fetch(WorkRecord& record, const crd::NodeOS& nodeos) {
    const std::string name = crd::object_name(nodeos.metadata);
    download::DownloadRequest request;
    request.url = nodeos.spec.downloadurl;
    request.tls = {nodeos.spec.cacert, nodeos.spec.clientcert, nodeos.spec.clientkey};
    request.expected = *download::parse_checksum(nodeos.spec.checksum);
    request.destination = store_.image_path();
    request.attempts = config_.download_attempts;
    request.retry_delay = config_.download_retry_delay;
    request.stall_timeout = config_.download_stall_timeout;
    request.max_size = config_.max_image_size;
    // Checked before the record is changed or a kept image is touched, so a refused request leaves
    // both as they were.
    if (auto refused = download::check_request(request)) {
        co_return unworkable(fmt::format("NodeOS {}: {}", name, refused->message));
    }
    const download::Sha256Digest expected = request.expected;
    // The record takes the digest in the form hex_text gives it, not as the spec spells it, so
    // comparing it with verified_here_ as text compares digests. Both fields reach the disk only
    // with the next save.
    record.checksum = download::hex_text(expected);
    record.has_image = true;
    // An image an earlier attempt of this mark fetched is used again when it is still whole.
    if (std::filesystem::exists(request.destination)) {
        // A match means that this process has already checked the digest and, where keys are
        // configured, the signature, so both are skipped. After a restart nothing matches, and the
        // file is hashed again.
        if (verified_here_ == record.checksum) {
            logging::info(log_target, "the image of {} in the state folder was verified before: not downloading it again",
                          record.version);
            co_return recorded(record, Step::Downloaded);
        }
        const std::filesystem::path kept_path = request.destination;
        const auto kept = co_await hash_file(kept_path);
        if (kept && *kept == expected) {
            logging::info(log_target, "the image of {} in the state folder is whole: not downloading it again", record.version);
            // A matching hash shows only that the file is whole. The signature is a separate proof
            // and is fetched anew even for a kept image.
            if (StepResult signed_by = co_await fetch_signature(record, nodeos); !signed_by) co_return signed_by;
            verified_here_ = record.checksum;
            co_return recorded(record, Step::Downloaded);
        }
        // The kept file is unreadable or belongs to another digest. An error in removing it is
        // dropped because the download that follows decides the outcome.
        std::error_code ignored;
        std::filesystem::remove(request.destination, ignored);
    }
    const std::string version = record.version;
    // The callback is a plain function and cannot await a write, so it reports through progress()
    // instead. It holds its own copy of the version and uses this object, which must therefore
    // outlive the download.
    request.progress = [this, version](std::uint64_t done, std::optional<std::uint64_t> total) {
        phases_.progress(phase::downloading(version, percent_of(done, total)));
    };
    // The query of a pre-signed URL is a credential: it is never shown.
    logging::info(log_target, "downloading {} from {}", version, download::shown_url(request.url));
    const std::string starting = phase::downloading(version, 0);
    co_await phases_.write(starting);
    auto fetched = co_await download::download_image(std::move(request));
    if (!fetched) {
        const download::DownloadFailure& why = fetched.error();
        // A refusal by the download cannot be mended by repeating it; the other kinds count as a
        // failed attempt.
        if (why.kind == download::DownloadFailure::Kind::Refused) co_return unworkable(fmt::format("NodeOS {}: {}", name, why.message));
        co_return failure("download: " + why.message);
    }
    logging::info(log_target, "downloaded and verified {} (sha256 {})", version, record.checksum);
    if (StepResult signed_by = co_await fetch_signature(record, nodeos); !signed_by) co_return signed_by;
    // Set only after the signature has passed: set earlier, a failed signature fetch would let the
    // next attempt take the image as verified without one.
    verified_here_ = record.checksum;
    co_return recorded(record, Step::Downloaded);
}

// Succeeds at once when no keys are configured, so signatures are then neither fetched nor
// required. Otherwise success means that the envelope is on disk and verifies for this record's
// version and checksum.
asio::awaitable<StepResult> WorkActions::fetch_signature(const WorkRecord& record, const crd::NodeOS& nodeos) {
    if (image_keys_.empty()) co_return StepResult{};
    download::SignatureFetchRequest request;
    request.url = signature_url(nodeos.spec.downloadurl);
    request.tls = {nodeos.spec.cacert, nodeos.spec.clientcert, nodeos.spec.clientkey};
    request.stall_timeout = config_.download_stall_timeout;
    const std::string shown = download::shown_url(request.url);
    // The image may be published before its signature: a file not there yet is tried again as a
    // cut download is, and in the end is a failed attempt, not a refusal.
    std::string last_failure;
    for (int attempt = 1; attempt <= config_.download_attempts; ++attempt) {
        auto fetched = co_await download::fetch_signature(request);
        if (fetched) {
            // Kept before it is checked, since install reads it back after a restart. If the check
            // then fails, refuse_image removes it again.
            if (auto kept = write_file_durably(store_.signature_path(), *fetched); !kept) {
                co_return failure("cannot keep the image's signature: " + kept.error());
            }
            StepResult checked = co_await checked_signature(record, *fetched);
            co_return checked;
        }
        const download::SignatureFetchFailure& why = fetched.error();
        using Kind = download::SignatureFetchFailure::Kind;
        if (why.kind == Kind::Refused) co_return unworkable(fmt::format("NodeOS {}: {}", crd::object_name(nodeos.metadata), why.message));
        // An oversized file is an answer, not a transfer error, so it is handled like a signature
        // that does not verify: no further try, and the image is deleted.
        if (why.kind == Kind::TooLarge) {
            co_return refuse_image(signature::not_an_envelope(record.version, "it is larger than 64 KiB").message);
        }
        last_failure = why.message;
        logging::warn(log_target, "cannot fetch the signature of {} from {} (try {} of {}): {}", record.version, shown,
                      attempt, config_.download_attempts, why.message);
        // No pause follows the last try: three attempts have two pauses between them.
        if (attempt < config_.download_attempts) co_await pause_for(config_.download_retry_delay);
    }
    co_return failure("signature: " + last_failure);
}

// Verifies the envelope against the configured keys and returns the ID of the key that signed. The
// caller must have matched the image file with the record's checksum first, because this method
// does not read the image.
std::expected<std::string, AttemptFailure> WorkActions::check_signature(const WorkRecord& record,
                                                                        std::string_view envelope) {
    const auto digest = download::parse_checksum(record.checksum);
    // This points at the record and not at the image, so the image is kept and another attempt is
    // allowed.
    if (!digest) return std::unexpected(AttemptFailure{"the work record's checksum does not read: " + digest.error(), true});
    // The download compared the streamed bytes with the checksum; only a match gets here.
    const signature::ImageFacts image{record.version, *digest, *digest};
    const auto verified = signature::verify_image_signature(envelope, image_keys_, image);
    // refuse_image returns a StepResult that always holds an error; only that error is passed on,
    // as the result type here differs.
    if (!verified) return std::unexpected(refuse_image(verified.error().message).error());
    logging::info(log_target, "signature by key {} verified", verified->key_id);
    return verified->key_id;
}

// Joins the check to the node's visible phase, so that the key that signed is shown there and not
// only in the log.
asio::awaitable<StepResult> WorkActions::checked_signature(const WorkRecord& record, std::string_view envelope) {
    const auto key_id = check_signature(record, envelope);
    if (!key_id) co_return std::unexpected(key_id.error());
    const std::string verified = fmt::format("{}: signature by key {} verified", phase::verifying(record.version), *key_id);
    co_await phases_.write(verified);
    co_return StepResult{};
}

// A signature that does not verify, or does not bind the image, cannot be mended by another try:
// the node fails at once, and neither the image nor its signature is kept for the installer.
StepResult WorkActions::refuse_image(std::string reason) const {
    logging::error(log_target, "{}", reason);
    // Removal errors are dropped so that the reported reason stays the refusal itself, and either
    // file may already be absent.
    std::error_code ignored;
    std::filesystem::remove(store_.image_path(), ignored);
    std::filesystem::remove(store_.signature_path(), ignored);
    return unworkable(std::move(reason));
}

asio::awaitable<StepResult> WorkActions::install(WorkRecord& record) {
    // Entered mostly after a restart, when the record names an image that this process has not
    // checked. Without an image, or with one verified by this process, the installer runs straight
    // away.
    if (record.has_image && verified_here_ != record.checksum) {
        const std::string verifying = phase::verifying(record.version);
        co_await phases_.write(verifying);
        const std::filesystem::path image = store_.image_path();
        const auto hash = co_await hash_file(image);
        const auto expected = download::parse_checksum(record.checksum);
        if (!hash || !expected || *hash != *expected) {
            std::error_code ignored;
            // The file is deleted so that the next attempt downloads it afresh instead of meeting
            // the same bad bytes.
            std::filesystem::remove(store_.image_path(), ignored);
            co_return failure(hash ? "the image no longer matches its checksum" : "the image is gone: " + hash.error());
        }
        if (!image_keys_.empty()) {
            // Kept from before a restart: its signature is checked again as well.
            const auto envelope = read_small_file(store_.signature_path());
            // The image stays here: the next fetch finds it whole by its hash and gets only the
            // signature again.
            if (!envelope) co_return failure("the image's signature is gone: " + envelope.error());
            if (StepResult signed_by = co_await checked_signature(record, *envelope); !signed_by) co_return signed_by;
        }
        verified_here_ = record.checksum;
    }
    const std::string installing = phase::installing(record.version);
    co_await phases_.write(installing);
    // The step is recorded only after the hook succeeds, so a crash in between can lead to a
    // second run of the installer for the same image.
    StepResult ran = co_await run_work_hook(record, "installer", config_.installer, config_.installer_timeout);
    if (!ran) co_return ran;
    logging::info(log_target, "the installer staged {}", record.version);
    co_return recorded(record, Step::Installed);
}

asio::awaitable<StepResult> WorkActions::cordon(WorkRecord& record) {
    // The drain leaves an unschedulable Node alone and tells whether the cordon on it is ours: one
    // made now, one whose answer was lost and retried, or one made before a restart that came
    // before this step was recorded.
    // The intent is on disk before the patch is sent: a cordon applied whose answer was lost, or
    // a restart in between, still leaves a record that the agent may have cordoned.
    record.cordoned_by_us = true;
    // Saved directly and not through recorded(), because the cordon step has not been reached yet;
    // only the intent changes. If the cordon then fails, the record still says ours, and uncordon
    // will act on it.
    if (auto saved = store_.save(record); !saved) co_return failure("cannot record the step: " + saved.error());
    const auto cordoned = co_await drain_->cordon();
    if (!cordoned) co_return failure("cannot cordon the Node: " + cordoned.error());
    const bool ours = cordoned->ours;
    // The drain's answer replaces the assumption made above. Where someone else had cordoned the
    // Node, this becomes false and uncordon leaves the Node alone.
    record.cordoned_by_us = ours;
    if (ours) {
        logging::info(log_target, "cordoned the node");
    } else {
        logging::info(log_target, "the node was already cordoned by someone else: it stays so afterwards");
    }
    if (auto step = recorded(record, Step::Cordoned); !step) co_return step;
    const std::string cordoned_phase = phase::cordoned();
    co_await phases_.write(cordoned_phase);
    co_return StepResult{};
}

asio::awaitable<StepResult> WorkActions::drain(WorkRecord& record) {
    const std::string draining = phase::draining();
    co_await phases_.write(draining);
    drain::DrainOptions options;
    options.timeout = config_.drain_timeout;
    options.evict_unmanaged = config_.evict_unmanaged;
    // A drain that does not finish leaves the recorded step as it was, and the cordon remains
    // until uncordon is called.
    const auto drained = co_await drain_->evict_pods(options);
    // The message already says what the drain left and why ("drain timed out after 15m: ...").
    if (!drained) co_return failure(drained.error().message);
    logging::info(log_target, "the node's pods are gone");
    co_return recorded(record, Step::Drained);
}

asio::awaitable<StepResult> WorkActions::stage(WorkRecord& record, std::string kernel_boot_id) {
    // The Node's boot ID serves only wait_ready, which compares it with the one seen after the
    // reboot, so it is read only when both a reboot and a drain are configured.
    if (config_.reboot && config_.drain) {
        const auto facts = co_await drain_->read_node();
        if (!facts) co_return failure("cannot read the Node's boot ID: " + facts.error());
        record.boot_id = facts->boot_id;
    }
    record.kernel_boot_id = std::move(kernel_boot_id);
    // Both IDs must be on disk before the reboot hook runs, since the agent may not survive it and
    // would have nothing to compare the new boot with.
    if (auto step = recorded(record, Step::Staged); !step) co_return step;
    logging::info(log_target, "staged {}", record.version);
    co_return StepResult{};
}

asio::awaitable<StepResult> WorkActions::reboot(WorkRecord& record, std::chrono::sys_seconds now) {
    const std::string rebooting = phase::rebooting(record.version);
    co_await phases_.write(rebooting);
    // A reboot hook may end with the node (the agent starts again after the boot), or return at
    // once with the reboot queued, as `systemctl reboot` does: only the boot ID tells them apart.
    StepResult rebooted = co_await run_work_hook(record, "reboot", *config_.reboot, std::nullopt);
    if (!rebooted) co_return rebooted;
    // Stored as wall-clock seconds since the epoch, which still make sense after a boot; a steady
    // clock's reading would not. If the node goes down before the hook returns, neither this time
    // nor the step is saved.
    record.reboot_asked_at = now.time_since_epoch().count();
    logging::info(log_target, "the reboot hook returned: waiting for the reboot into {}", record.version);
    co_return recorded(record, Step::RebootAsked);
}

asio::awaitable<StepResult> WorkActions::wait_ready(WorkRecord& record) {
    const std::string checking = phase::checking(record.version);
    co_await phases_.write(checking);
    // The ID that stage recorded before the reboot; Ready alone is not enough, because the node
    // may still be in its old boot.
    const std::string previous_boot = record.boot_id;
    const auto ready = co_await drain_->wait_ready_after_reboot(previous_boot, config_.ready_timeout);
    if (!ready) co_return failure("the node did not come back Ready with a new boot ID: " + ready.error());
    co_return recorded(record, Step::Ready);
}

asio::awaitable<std::expected<void, std::string>> WorkActions::uncordon(WorkRecord& record) {
    if (record.cordoned_by_us) {
        const auto uncordoned = co_await drain_->uncordon();
        // Returns with the flag still set, so a later call tries again. The flag is cleared only
        // after the Node is uncordoned, or when the cordon was not ours, and the save leaves the
        // step unchanged.
        if (!uncordoned) co_return std::unexpected("cannot uncordon the Node: " + uncordoned.error());
        logging::info(log_target, "uncordoned the node");
    }
    record.cordoned_by_us = false;
    co_return store_.save(record);
}

// Checks the version first and then the optional health hook, and records no step itself. The
// version must match the record's text exactly; a different one fails at once, without waiting for
// health.
asio::awaitable<StepResult> WorkActions::check_boot(const WorkRecord& record) {
    const std::string checking = phase::checking(record.version);
    co_await phases_.write(checking);
    const VersionSource source{config_.version_file, config_.version_command, config_.node, config_.host_root.string()};
    const auto version = co_await read_node_version(source);
    if (!version) co_return failure("cannot read the node's version: " + version.error());
    if (*version != record.version) {
        co_return failure(fmt::format("the node runs {} after the boot, not {}", *version, record.version));
    }
    if (!config_.health) co_return StepResult{};
    const auto deadline = std::chrono::steady_clock::now() + config_.health_timeout;
    std::string last_failure;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Each run may use only the time left before the deadline, but at least one second: with
        // 200 ms left it still gets 1000 ms, so the last run can end slightly late.
        const std::chrono::milliseconds limit = std::max(left, std::chrono::milliseconds(1000));
        StepResult healthy = co_await run_work_hook(record, "health", *config_.health, limit);
        if (healthy) co_return StepResult{};
        last_failure = healthy.error().reason;
        // Stops when the next run would start at or after the deadline. With a 60 s timeout, a 10
        // s interval and a hook that fails at once, runs start at about 0, 10, 20, 30, 40 and 50
        // s, and the loop ends without a last idle pause.
        if (std::chrono::steady_clock::now() + config_.health_interval >= deadline) break;
        co_await pause_for(config_.health_interval);
    }
    co_return failure(fmt::format("never healthy within {}: {}", duration_text(config_.health_timeout), last_failure));
}

// Shared by the installer, reboot and health hooks. A hook that could not be run and one that ran
// without success both become failures that allow another attempt.
asio::awaitable<StepResult> WorkActions::run_work_hook(const WorkRecord& record, std::string role, std::string path,
                                                       std::optional<std::chrono::milliseconds> time_limit) {
    HookCall call{std::move(role), std::move(path), hook_environment(record), time_limit};
    call.root = config_.host_root.string();
    // A hook left running by an agent killed under it is ended before any hook runs again.
    call.group_file = store_.dir() / "hook-group";
    const auto outcome = co_await run_hook(call);
    if (!outcome) co_return failure(outcome.error());
    if (!outcome->succeeded()) co_return failure(outcome->failure_text(call));
    co_return StepResult{};
}

}  // namespace agent
