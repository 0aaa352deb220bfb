/*
 * Runs the list and watch as a loop between next_command, which turns the phase into a request,
 * and the on_ handlers, which take the answer and set the next phase. The driver must alternate
 * the two, feeding each answer to the handler that matches the command. Listed and changed objects
 * go into the cache and into the step's requests as the same shared pointer. Watch events move the
 * resume version forward, so a reopened watch continues from the last event taken in. Failures
 * pass through fail, which logs them and picks the phase to retry from.
 */
#include "watch_machine.hpp"

#include <memory>
#include <utility>

#include "logging/logger.hpp"

namespace controller_loop {
namespace {

constexpr std::string_view log_target = "nodeos::watcher";
constexpr std::uint16_t code_forbidden = 403;
// The resume point is older than the server's history: only a new list can follow.
constexpr std::uint16_t code_gone = 410;

// Treats an empty string as absent, so an empty continue token ends the paging and an empty
// version on a list or object is refused.
std::optional<std::string> present(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

// An unset api_code compares unequal to 403, so a failure without a Status answer does not count
// as forbidden.
bool forbidden(const ClusterFailure& failure) { return failure.api_code == code_forbidden; }

// 403 means the operator's account may not list or watch NodeOS: worth a line an administrator
// sees. Every other failure is yielded as an outcome anyway.
void log_failure(const WatchFailure& failure) {
    if (const auto* list = std::get_if<ListFailed>(&failure); list && forbidden(list->error)) {
        logging::warn(log_target, "watch list error with 403: {}", list->error.debug);
    } else if (const auto* event = std::get_if<ErrorEvent>(&failure); event && event->status.code == code_forbidden) {
        logging::warn(log_target, "watcher watchevent error 403: {}", crd::debug_text(event->status));
    } else if (const auto* stream = std::get_if<StreamFailed>(&failure); stream && forbidden(stream->error)) {
        logging::warn(log_target, "watcher error 403: {}", stream->error.debug);
    } else {
        logging::debug(log_target, "watcher error: {}", logging::lazy([&] { return debug_text(failure); }));
    }
}

}  // namespace

WatchCommand WatchMachine::next_command() {
    switch (phase_) {
        case Phase::Relist:
            cache_.begin_list();
            continue_token_.reset();
            // Moves on before any answer is known; a failed page sets the phase back to Relist, so
            // the retry starts again from the first page.
            phase_ = Phase::Paging;
            return SendList{std::nullopt};
        case Phase::Paging: return SendList{continue_token_};
        case Phase::Listed: return OpenWatch{resume_version_};
        case Phase::Watching: return ReadEvent{};
    }
    return ReadEvent{};
}

WatchStep WatchMachine::fail(WatchFailure failure, Phase next) {
    // Must come before the move below, which would leave no text to log.
    log_failure(failure);
    phase_ = next;
    WatchStep step;
    step.failure = std::move(failure);
    return step;
}

WatchStep WatchMachine::on_list_page(std::expected<NodeOSList, ClusterFailure> page) {
    if (!page) return fail(ListFailed{std::move(page.error())}, Phase::Relist);
    std::optional<std::string> token = present(page->metadata.continue_token);
    std::optional<std::string> version = present(page->metadata.resource_version);
    // Only the last page needs a version, as the watch starts from it: a page with a token and no
    // version is accepted, one with neither fails before its items are taken.
    if (!token && !version) return fail(MissingResourceVersion{}, Phase::Relist);

    WatchStep step;
    step.requests.reserve(page->items.size());
    for (crd::NodeOS& item : page->items) {
        auto object = std::make_shared<const crd::NodeOS>(std::move(item));
        cache_.add_listed(object);
        // Objects are handed out page by page, before the whole list is complete.
        step.requests.push_back(std::move(object));
    }
    if (token) {
        continue_token_ = std::move(token);
        phase_ = Phase::Paging;
        return step;
    }
    cache_.complete_list();
    continue_token_.reset();
    resume_version_ = std::move(*version);
    phase_ = Phase::Listed;
    step.list_completed = true;
    return step;
}

WatchStep WatchMachine::on_watch_opened(std::expected<void, ClusterFailure> opened) {
    // Keeps the resume version, so the retry opens the same watch without a new list.
    if (!opened) return fail(WatchOpenFailed{std::move(opened.error())}, Phase::Listed);
    phase_ = Phase::Watching;
    return {};
}

WatchStep WatchMachine::on_stream_item(std::optional<StreamItem> item) {
    if (!item) {
        // The end of a stream is no failure: the next command reopens the watch from the version
        // reached so far.
        phase_ = Phase::Listed;
        return {};
    }
    if (!*item) {
        // A watch refused with 410 means the resume point has expired; watching from it again
        // would be refused forever, so it is treated as the ERROR event of code 410 is.
        const bool expired = item->error().api_code == code_gone;
        // Other failures stay in Watching, so the next command reads the same stream again until
        // it yields its end.
        return fail(StreamFailed{std::move(item->error())}, expired ? Phase::Relist : Phase::Watching);
    }
    return on_event(std::move(**item));
}

WatchStep WatchMachine::on_event(NodeOSEvent event) {
    if (auto* added = std::get_if<crd::Added<crd::NodeOS>>(&event)) return store_object(std::move(added->object));
    if (auto* modified = std::get_if<crd::Modified<crd::NodeOS>>(&event)) {
        return store_object(std::move(modified->object));
    }
    if (auto* deleted = std::get_if<crd::Deleted<crd::NodeOS>>(&event)) {
        std::optional<std::string> version = present(deleted->object.metadata.resource_version);
        // Without a version there is no new resume point, so the removal is skipped and a full
        // list follows.
        if (!version) return fail(MissingResourceVersion{}, Phase::Relist);
        resume_version_ = std::move(*version);
        cache_.remove(NodeOSRef::of(deleted->object));
        // A deletion changes the cache but hands out no reconcile request.
        return {};
    }
    if (auto* bookmark = std::get_if<crd::Bookmark>(&event)) {
        resume_version_ = std::move(bookmark->resource_version);
        return {};
    }
    // The four other kinds have returned above; std::get would throw for a new kind of event that
    // has no branch of its own.
    crd::ErrorStatus& status = std::get<crd::ErrorEvent>(event).status;
    const bool expired = status.code == code_gone;
    return fail(ErrorEvent{std::move(status)}, expired ? Phase::Relist : Phase::Watching);
}

// Added and modified objects take the same path. The version is checked first, so an object
// without one reaches neither the cache nor the requests.
WatchStep WatchMachine::store_object(crd::NodeOS object) {
    std::optional<std::string> version = present(object.metadata.resource_version);
    if (!version) return fail(MissingResourceVersion{}, Phase::Relist);
    resume_version_ = std::move(*version);
    auto shared = std::make_shared<const crd::NodeOS>(std::move(object));
    cache_.store(shared);
    WatchStep step;
    step.requests.push_back(std::move(shared));
    return step;
}

}  // namespace controller_loop
