// When a watch that asked for bookmarks gets one, as the real server's watch cache sends them:
// about once per interval (a minute there), and once about two seconds before the watch's own
// deadline, so that a client resumes from the freshest point when the server ends the watch.
#pragma once

#include <algorithm>
#include <chrono>

namespace testcluster {

class BookmarkSchedule {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds lead_before_deadline{2};

    BookmarkSchedule(Clock::time_point start, Clock::time_point deadline, std::chrono::milliseconds interval)
        : interval_(interval), periodic_(start + interval), before_deadline_(deadline - lead_before_deadline) {}

    Clock::time_point next() const { return before_deadline_due_ ? std::min(periodic_, before_deadline_) : periodic_; }

    void sent(Clock::time_point now) {
        periodic_ = now + interval_;
        if (now >= before_deadline_) before_deadline_due_ = false;
    }

private:
    std::chrono::milliseconds interval_;
    Clock::time_point periodic_;
    Clock::time_point before_deadline_;
    bool before_deadline_due_ = true;
};

}  // namespace testcluster
