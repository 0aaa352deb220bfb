/*
 * Deletes pods in up to two store changes: `mark` computes the marked pod and the next step inside
 * the store's `put`, and `remove` then answers, removes the pod or notes a deadline for it in
 * `held_`. `finish_due` later takes the expired deadlines out and removes those pods, and
 * `adopt_terminating` refills `held_` from pods the store already has marked. The uid travels with
 * each deadline, so a new pod under the same name is not removed in place of the old one.
 * `held_mutex_` guards `held_` and is released before any call into the store.
 */
#include "pod_deletion.hpp"

#include "api_status.hpp"
#include "json_member.hpp"
#include "time_text.hpp"

#include <boost/json.hpp>

namespace testcluster {

namespace json = boost::json;

namespace {

// Falls back to one shared empty object when the member is absent or no object, so lookups can be
// chained without null checks. The reference otherwise points into `object` and lives only as long
// as it does.
const json::object& member(const json::object& object, std::string_view key) {
    static const json::object empty;
    const json::value* value = object.if_contains(key);
    return value && value->is_object() ? value->as_object() : empty;
}

std::optional<std::int64_t> integer(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (value && value->is_int64()) return value->as_int64();
    return std::nullopt;
}

// The grace period of a first delete (CheckGracefulDelete of the pod strategy).
std::int64_t grace_period(const json::object& pod, const DeleteOptions& options) {
    const json::object& spec = member(pod, "spec");
    std::int64_t period = options.grace_period_seconds.value_or(integer(spec, "terminationGracePeriodSeconds").value_or(0));
    // These two cases override even a grace period the caller asked for, and they come before the
    // negative check: asking for -5 gives 0 on an unbound pod but 1 on a running, bound one.
    if (string_member(spec, "nodeName").empty()) period = 0;
    std::string phase = string_member(member(pod, "status"), "phase");
    if (phase == "Succeeded" || phase == "Failed") period = 0;
    return period < 0 ? 1 : period;
}

// Answer leaves the pod in the store, Remove takes it out at once, and Hold marks a first delete
// with a grace period, which `remove` turns into a deadline or an immediate removal.
enum class Step { Answer, Remove, Hold };

struct Marking {
    json::value object;  // the pod to store (or to answer with, unchanged)
    Step step = Step::Answer;
    bool changed = false;
};

// What a delete does to `current` (BeforeDelete and the pod strategy).
Marking mark(const StoredObject& current, const DeleteOptions& options, WallClock::time_point now) {
    // Edits a copy, because stored objects are shared and const. Returned unedited, the copy
    // equals the current value and `put` records no change.
    Marking marking{current.value};
    json::object& meta = marking.object.as_object()["metadata"].as_object();
    if (meta.contains("deletionTimestamp")) {
        auto current_grace = integer(meta, "deletionGracePeriodSeconds");
        if (!current_grace || *current_grace == 0) {
            marking.step = Step::Remove;
            return marking;
        }
        std::optional<std::int64_t> wanted = options.grace_period_seconds;
        if (wanted && *wanted < 0) wanted = 1;
        if (!wanted || *wanted >= *current_grace) return marking;  // pending: only a shorter one counts
        // The old timestamp minus the old grace gives the time of the first request, and the
        // shorter grace counts from there: marked 12:00:30 with grace 30 and now asked for 10, the
        // pod gets 12:00:10.
        auto asked_at = parse_rfc3339(string_member(meta, "deletionTimestamp")).value_or(now) - std::chrono::seconds(*current_grace);
        meta["deletionTimestamp"] = rfc3339(asked_at + std::chrono::seconds(*wanted));
        meta["deletionGracePeriodSeconds"] = *wanted;
        marking.changed = true;
        // A shortened but nonzero grace only rewrites the metadata; Answer never reaches `hold`,
        // so a held pod keeps the deadline it has.
        marking.step = *wanted == 0 ? Step::Remove : Step::Answer;
        return marking;
    }
    std::int64_t grace = grace_period(current.value.as_object(), options);
    meta["deletionTimestamp"] = rfc3339(now + std::chrono::seconds(grace));
    meta["deletionGracePeriodSeconds"] = grace;
    marking.changed = true;
    marking.step = grace == 0 ? Step::Remove : Step::Hold;
    return marking;
}

}  // namespace

std::expected<ObjectPtr, ApiResponse> PodDeletion::remove(const std::string& ns, const std::string& name,
                                                          const DeleteOptions& options) {
    ObjectPtr current = store_.get(Resource::Pod, ns, name);
    if (!current) return std::unexpected(not_found(Resource::Pod, name));
    if (auto failure = precondition_failure(options, *current)) return std::unexpected(std::move(*failure));
    auto now = WallClock::now();
    // A dry run builds the answer outside the store and keeps the current resourceVersion, since
    // nothing is written.
    if (options.dry()) {
        Marking marking = mark(*current, options, now);
        return StoredObject::make(Resource::Pod, std::move(marking.object), current->resource_version);
    }
    Marking marking;
    std::string uid;
    // Existence and preconditions are checked again here because the pod may have changed since
    // the `get` above. The lambda runs under the store's lock and fills `marking` and `uid`, which
    // are used only once `put` has succeeded.
    auto marked = store_.put(Resource::Pod, ns, name, [&](const ObjectPtr& latest) -> std::expected<json::value, ApiResponse> {
        if (!latest) return std::unexpected(not_found(Resource::Pod, name));
        if (auto failure = precondition_failure(options, *latest)) return std::unexpected(std::move(*failure));
        uid = string_member(latest->value.as_object().at("metadata").as_object(), "uid");
        marking = mark(*latest, options, now);
        return marking.object;
    });
    if (!marked) return std::unexpected(std::move(marked.error()));
    Key key{ns, name};
    bool hold_it = marking.step == Step::Hold && rules_.terminating.count() > 0;
    if (marking.step == Step::Answer) return *marked;
    if (hold_it) {
        // The wait is the server's configured time, not the pod's grace: with 5 seconds
        // configured, a pod with grace 30 goes after 5.
        hold(key, uid, std::chrono::steady_clock::now() + rules_.terminating);
        return *marked;
    }
    // The lock is released between `put` and this call, so the pod could be replaced meanwhile;
    // the uid check refuses to remove a successor.
    auto removed = store_.remove(Resource::Pod, ns, name, [&](const ObjectPtr& latest) -> std::optional<ApiResponse> {
        if (string_member(latest->value.as_object().at("metadata").as_object(), "uid") != uid)
            return not_found(Resource::Pod, name);
        return std::nullopt;
    });
    {
        std::lock_guard lock(held_mutex_);
        // Drops the deadline an earlier held delete may have left, as when a grace 0 delete
        // follows it.
        held_.erase(key);
    }
    if (!removed) return std::unexpected(std::move(removed.error()));
    // Removed at once after a grace period: the API had answered with the marked pod.
    return marking.step == Step::Hold ? *marked : *removed;
}

void PodDeletion::hold(const Key& key, std::string uid, std::chrono::steady_clock::time_point until) {
    std::lock_guard lock(held_mutex_);
    // Each namespace and name has one deadline; a later hold replaces both the uid and the time.
    held_[key] = Held{std::move(uid), until};
}

void PodDeletion::finish(const Key& key, const std::string& uid) {
    // The result is ignored, as a pod already gone or replaced leaves the timer nothing to do.
    store_.remove(Resource::Pod, key.first, key.second, [&](const ObjectPtr& latest) -> std::optional<ApiResponse> {
        if (string_member(latest->value.as_object().at("metadata").as_object(), "uid") != uid)
            return not_found(Resource::Pod, key.second);
        return std::nullopt;
    });
}

// Collects the due entries under the lock and removes the pods after releasing it. A deadline
// equal to `now` is due. A namespace appears once per due entry, so two pods in one namespace list
// it twice.
std::vector<std::string> PodDeletion::finish_due(std::chrono::steady_clock::time_point now) {
    std::vector<std::pair<Key, std::string>> due;
    {
        std::lock_guard lock(held_mutex_);
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->second.until > now) {
                ++it;
                continue;
            }
            due.emplace_back(it->first, it->second.uid);
            it = held_.erase(it);
        }
    }
    std::vector<std::string> namespaces;
    for (const auto& [key, uid] : due) {
        finish(key, uid);
        namespaces.push_back(key.first);
    }
    return namespaces;
}

void PodDeletion::adopt_terminating() {
    auto wall_now = WallClock::now();
    auto steady_now = std::chrono::steady_clock::now();
    for (const ObjectPtr& pod : store_.list(Resource::Pod, std::nullopt).objects) {
        const json::object& meta = pod->value.as_object().at("metadata").as_object();
        auto deletion = parse_rfc3339(string_member(meta, "deletionTimestamp"));
        if (!deletion) continue;
        auto asked_at = *deletion - std::chrono::seconds(integer(meta, "deletionGracePeriodSeconds").value_or(0));
        // Metadata holds wall-clock times while deadlines use the steady clock, so only the
        // remaining duration is carried over. With a deletionTimestamp of 12:00:30, grace 30 and
        // 20 seconds configured, at 12:00:05 there are 15 seconds left. A negative rest gives a
        // deadline already past, which the next `finish_due` picks up.
        auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(asked_at + rules_.terminating - wall_now);
        hold(Key{pod->namespace_name, pod->name}, string_member(meta, "uid"), steady_now + left);
    }
}

}  // namespace testcluster
