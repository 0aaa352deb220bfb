// SpanExecutor: an Asio executor that runs every function it is given inside one log span.
// A reconcile is a coroutine that may resume on any worker thread; spawned on this executor,
// each of its resumptions re-enters the span "reconciling object", so every line it logs
// carries the span, whichever thread writes it. Queries, requirements and preferences go to the
// wrapped executor; the span stays with each executor they produce.
//
// The span is held through a counted handle one pointer wide, so that an executor wrapping the
// worker pool's (two words) fits in the in-place storage of any_io_executor. A wider one would be
// allocated anew each time Asio derives an executor from it (for every operation's work guard),
// which thousands of runs waiting at once would pay for each.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include "logging/logger.hpp"

namespace controller_loop {

// One span shared by every copy of an executor, counted in place.
class SharedSpan {
public:
    explicit SharedSpan(logging::SpanRef span) : holder_(new Holder(std::move(span))) {}
    // Asio requires executors to copy without throwing; counting a reference never throws, but
    // intrusive_ptr does not say so.
    SharedSpan(const SharedSpan& other) noexcept : holder_(other.holder_) {}
    SharedSpan(SharedSpan&& other) noexcept : holder_(std::move(other.holder_)) {}
    SharedSpan& operator=(const SharedSpan& other) noexcept {
        holder_ = other.holder_;
        return *this;
    }
    SharedSpan& operator=(SharedSpan&& other) noexcept {
        holder_ = std::move(other.holder_);
        return *this;
    }
    ~SharedSpan() = default;

    const logging::SpanRef& get() const noexcept { return holder_ ? holder_->span : no_span(); }

private:
    struct Holder : boost::intrusive_ref_counter<Holder, boost::thread_safe_counter> {
        explicit Holder(logging::SpanRef held) : span(std::move(held)) {}
        const logging::SpanRef span;
    };

    // What a moved-from handle shows.
    static const logging::SpanRef& no_span() noexcept {
        static const logging::SpanRef none;
        return none;
    }

    boost::intrusive_ptr<const Holder> holder_;
};

template <class Inner>
class SpanExecutor {
public:
    SpanExecutor(Inner inner, logging::SpanRef span) : inner_(std::move(inner)), span_(std::move(span)) {}
    SpanExecutor(Inner inner, SharedSpan span) noexcept : inner_(std::move(inner)), span_(std::move(span)) {}

    template <class Function>
    void execute(Function&& function) const {
        inner_.execute(InSpan<std::decay_t<Function>>{span_, std::forward<Function>(function)});
    }

    template <class Property>
        requires boost::asio::can_query<const Inner&, const Property&>::value
    decltype(auto) query(const Property& property) const {
        return boost::asio::query(inner_, property);
    }

    template <class Property>
        requires boost::asio::can_require<const Inner&, const Property&>::value
    auto require(const Property& property) const {
        using Required = std::decay_t<decltype(boost::asio::require(inner_, property))>;
        return SpanExecutor<Required>(boost::asio::require(inner_, property), span_);
    }

    template <class Property>
        requires boost::asio::can_prefer<const Inner&, const Property&>::value
    auto prefer(const Property& property) const {
        using Preferred = std::decay_t<decltype(boost::asio::prefer(inner_, property))>;
        return SpanExecutor<Preferred>(boost::asio::prefer(inner_, property), span_);
    }

    friend bool operator==(const SpanExecutor& left, const SpanExecutor& right) noexcept {
        return left.inner_ == right.inner_ && left.span() == right.span();
    }
    friend bool operator!=(const SpanExecutor& left, const SpanExecutor& right) noexcept {
        return !(left == right);
    }

    const Inner& inner() const noexcept { return inner_; }
    const logging::SpanRef& span() const noexcept { return span_.get(); }

private:
    template <class Function>
    struct InSpan {
        SharedSpan span;
        Function function;

        void operator()() {
            logging::SpanScope scope(span.get());
            std::move(function)();
        }
    };

    Inner inner_;
    SharedSpan span_;
};

}  // namespace controller_loop
