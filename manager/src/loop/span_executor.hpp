// SpanExecutor: an Asio executor that runs every function it is given inside one log span.
// A reconcile is a coroutine that may resume on any worker thread; spawned on this executor,
// each of its resumptions re-enters the span "reconciling object", so every line it logs
// carries the span, whichever thread writes it. Queries, requirements and preferences go to the
// wrapped executor; the span stays with each executor they produce.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "logging/logger.hpp"

namespace controller_loop {

template <class Inner>
class SpanExecutor {
public:
    SpanExecutor(Inner inner, logging::SpanRef span) noexcept : inner_(std::move(inner)), span_(std::move(span)) {}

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
        return left.inner_ == right.inner_ && left.span_ == right.span_;
    }
    friend bool operator!=(const SpanExecutor& left, const SpanExecutor& right) noexcept {
        return !(left == right);
    }

    const Inner& inner() const noexcept { return inner_; }
    const logging::SpanRef& span() const noexcept { return span_; }

private:
    template <class Function>
    struct InSpan {
        logging::SpanRef span;
        Function function;

        void operator()() {
            logging::SpanScope scope(span);
            std::move(function)();
        }
    };

    Inner inner_;
    logging::SpanRef span_;
};

}  // namespace controller_loop
