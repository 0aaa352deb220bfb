/*
 * Waits for a rollout to end and turns its outcome into an exit status. run_wait puts the object
 * watch and an optional deadline timer on one io_context, and both call into a shared RolloutWait.
 * That object judges the mirrored objects at each change and shows progress. The first final
 * verdict, deadline or error sets the status and stops the loop, after which run_wait returns the
 * status. Nothing here takes a lock, so the handlers must not run on two threads at once.
 */
#include "wait_command.hpp"

#include <functional>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "commands.hpp"
#include "object_watch.hpp"
#include "rollout_verdict.hpp"
#include "status_view.hpp"
#include "time_text.hpp"

namespace kubectl_nodeos {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Back to the start of the terminal's line, which is cleared.
constexpr std::string_view redraw = "\r\x1b[2K";

// One wait: judges the copy at every change and ends the wait once, with its exit status.
class RolloutWait {
public:
    // The stop callback is called once, as the last step of finish or on_error.
    RolloutWait(WaitRequest request, std::function<void()> stop)
        : request_(std::move(request)), stop_(std::move(stop)) {}

    int exit_status() const { return exit_status_; }

    void on_change(const Mirror& mirror) {
        // Before the lists are in, a NodeOS not yet received could be taken for a missing one. The
        // finished_ test keeps a late change from printing a second result.
        if (finished_ || !mirror.listed()) return;
        const RolloutVerdict verdict = judge_rollout(mirror, request_.namespace_name, request_.name);
        switch (verdict.outcome) {
            case RolloutOutcome::Complete: return finish(verdict, exit_ok, "complete");
            case RolloutOutcome::Failed: return finish(verdict, exit_failed_nodes, "failed");
            case RolloutOutcome::Blocked: return finish(verdict, exit_findings, "blocked");
            case RolloutOutcome::Missing: return finish(verdict, exit_error, "missing");
            case RolloutOutcome::InProgress: break;
        }
        // With a zero timeout the first judgement is the last. The switch comes first, so a
        // rollout that is already complete still gives exit_ok and not exit_timeout.
        if (request_.timeout == 0ms) return finish(verdict, exit_timeout, "timeout");
        // This relies on judge_rollout giving figures with an InProgress verdict.
        show_progress(*verdict.figures);
    }

    void on_deadline(const Mirror& mirror) {
        if (finished_) return;
        // The deadline can pass before the lists are in; an empty verdict then stands in, and
        // final_line has wording for a verdict without figures.
        const RolloutVerdict verdict =
            mirror.listed() ? judge_rollout(mirror, request_.namespace_name, request_.name) : RolloutVerdict{};
        finish(verdict, exit_timeout, "timeout");
    }

    // An error bypasses finish: it prints no result line and no JSON, just the message on standard
    // error.
    void on_error(const std::string& failure) {
        if (finished_) return;
        finished_ = true;
        exit_status_ = exit_error;
        clear_bar();
        print_error(failure);
        stop_();
    }

private:
    std::string title() const { return fmt::format("NodeOS {}/{}", request_.namespace_name, request_.name); }

    // Only a change of the figures is shown: the phases agents write change none of them.
    void show_progress(const StatusRow& figures) {
        // Keeps standard output to a single JSON document, printed by finish.
        if (request_.json) return;
        // The bar starts with the redraw sequence and has no newline, so the next one overwrites
        // it. Without a terminal each change becomes a line of its own.
        std::string text = request_.live_bar
                               ? fmt::format("{}{} {} {}/{} at {}, updating {}, rollback {}, failed {}", redraw, title(),
                                             progress_bar(figures.at_target, figures.nodes), figures.at_target,
                                             figures.nodes, figures.target, figures.updating, figures.rollback,
                                             figures.failed)
                               : fmt::format("{}: {}\n", title(), figures_text(figures));
        if (text == last_shown_) return;
        print(text);
        bar_shown_ = request_.live_bar;
        last_shown_ = std::move(text);
    }

    // Must run before other output, or that would land behind the bar on the same line. Lowering
    // the flag makes a second call do nothing.
    void clear_bar() {
        if (bar_shown_) print(std::string(redraw));
        bar_shown_ = false;
    }

    // A "complete" result must come with figures, as they are dereferenced unchecked. A timeout of
    // 90 minutes reads "rollout not complete after 1h30m"; a zero timeout leaves out the "after"
    // part.
    std::string final_line(const RolloutVerdict& verdict, std::string_view result) const {
        const std::string figures = verdict.figures ? ": " + figures_text(*verdict.figures) : "";
        if (result == "complete") {
            const StatusRow& done = *verdict.figures;
            return fmt::format("{}: rollout complete: {}/{} nodes at {}", title(), done.at_target, done.nodes,
                               done.target);
        }
        if (result == "timeout") {
            const std::string after = request_.timeout > 0ms ? " after " + duration_text(request_.timeout) : "";
            return fmt::format("{}: rollout not complete{}{}", title(), after,
                               verdict.figures ? figures : ": nothing listed yet");
        }
        return fmt::format("{}: rollout {}{}", title(), result, figures);
    }

    void finish(const RolloutVerdict& verdict, int status, std::string_view result) {
        finished_ = true;
        exit_status_ = status;
        clear_bar();
        // A missing NodeOS has no figures to report, so its problems go to standard error and no
        // result is printed, in JSON mode either.
        if (verdict.outcome == RolloutOutcome::Missing) {
            for (const std::string& problem : verdict.problems) print_error(problem);
            return stop_();
        }
        if (request_.json) {
            print(boost::json::serialize(verdict_json(verdict, result, request_.namespace_name, request_.name)) + "\n");
        } else {
            print(final_line(verdict, result) + "\n");
        }
        for (const FailedNode& node : verdict.failed) {
            // Failed nodes are named when they are what ended the wait; after a timeout or a block
            // they are not listed one by one.
            if (status == exit_failed_nodes) {
                print_error(fmt::format("NodeInstance {}/{} failed: {}", request_.namespace_name, node.name, node.reason));
            }
        }
        for (const std::string& problem : verdict.problems) print_error(problem);
        if (status == exit_timeout) print_error(fmt::format("timed out waiting for the rollout of {}", title()));
        stop_();
    }

    WaitRequest request_;
    std::function<void()> stop_;
    bool finished_ = false;
    bool bar_shown_ = false;
    // Stays an error until finish or on_error sets it, so a loop that runs out of work early does
    // not report success.
    int exit_status_ = exit_error;
    // The last text printed, kept so that a change which leaves the figures as they were prints
    // nothing.
    std::string last_shown_;
};

}  // namespace

int run_wait(asio::io_context& io, cluster::ClusterClient client, WaitRequest request) {
    auto mirror = std::make_shared<Mirror>();
    // Both values are copied out here because the request is moved into the RolloutWait below.
    const std::chrono::milliseconds timeout = request.timeout;
    const std::string namespace_name = request.namespace_name;
    auto wait = std::make_shared<RolloutWait>(std::move(request), [&io] { io.stop(); });
    asio::steady_timer deadline(io);
    // A zero timeout arms no timer; on_change ends that wait itself.
    if (timeout > 0ms) {
        deadline.expires_after(timeout);
        // The handlers share ownership of wait and mirror, as they can stay queued in io after
        // this function has returned.
        deadline.async_wait([wait, mirror](boost::system::error_code failure) {
            // A cancelled timer also calls its handler, with an error set, and that must not count
            // as a passed deadline.
            if (!failure) wait->on_deadline(*mirror);
        });
    }
    follow_objects(io.get_executor(), std::move(client), namespace_name, mirror,
                   [wait, mirror] { wait->on_change(*mirror); },
                   [wait](const std::string& failure) { wait->on_error(failure); }, FollowOptions{true});
    // Blocks until the stop callback runs or no work is left.
    io.run();
    return wait->exit_status();
}

}  // namespace kubectl_nodeos
