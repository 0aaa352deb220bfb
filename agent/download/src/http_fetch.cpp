#include "http_fetch.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

#include "content_range.hpp"
#include "free_space.hpp"
#include "https_exchange.hpp"

namespace download::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Result = std::expected<FetchOutcome, FetchFailure>;
using Kind = DownloadFailure::Kind;

// Decrypted bytes wait here for the parser, which moves the body on into the sink's space. Small
// enough to stay in the cache between the two.
constexpr std::size_t staging_size = 64 * 1024;

class Fetch {
public:
    Fetch(HttpsUrl url, const TlsContextPtr& context, ImageSink& sink, FetchSettings settings,
          asio::any_io_executor executor)
        : url_(std::move(url)),
          sink_(sink),
          settings_(settings),
          connection_(std::move(executor), context->native_handle(), settings.limits),
          staging_(std::make_unique_for_overwrite<char[]>(staging_size)) {
        parser_.body_limit(boost::none);
    }

    asio::awaitable<Result> run() {
        if (auto failed = co_await connect()) co_return std::unexpected(std::move(*failed));
        if (auto failed = co_await send_request()) co_return std::unexpected(std::move(*failed));
        if (auto failed = co_await read_header()) co_return std::unexpected(std::move(*failed));
        co_return co_await take_answer();
    }

private:
    FetchFailure failure(const error_code& failed, FetchStage stage) const {
        return transport_failure(failed, {url_.host_field, stage, settings_.limits.stall_timeout,
                                          settings_.client_certificate_given, settings_.custom_trust,
                                          connection_.verify_result(), connection_.too_slow(),
                                          settings_.limits.min_speed_bytes_per_second});
    }

    FetchFailure malformed(const error_code& failed) const {
        return {Kind::Http, fmt::format("{} sent an answer that is not valid HTTP: {}", shown(), failed.message()),
                true};
    }

    static FetchFailure io_failure(std::string message) { return {Kind::Io, std::move(message), false}; }

    // Past the limit nothing more can help: the file is what the server has.
    FetchFailure too_large(std::string_view what) const {
        return {Kind::TooLarge, fmt::format("{} {} the size limit of {}", shown(), what, size_text(settings_.max_size)),
                false};
    }

    // Someone may free space before the next try.
    std::optional<FetchFailure> check_free_space(std::uint64_t total) const {
        const std::uint64_t needed = total - std::min(total, sink_.size());
        auto free = free_bytes(sink_.folder());
        if (!free) return FetchFailure{Kind::Io, std::move(free.error()), true};
        if (needed <= *free) return std::nullopt;
        return FetchFailure{Kind::Io,
                            fmt::format("the image from {} needs {} more, but {} has only {} free", shown(),
                                        size_text(needed), sink_.folder().string(), size_text(*free)),
                            true};
    }
    std::string shown() const { return shown_url(url_.text); }

    asio::awaitable<std::optional<FetchFailure>> connect() {
        auto failed = co_await connect_and_handshake(connection_, url_, settings_.limits.stall_timeout);
        if (failed) co_return failure(failed->failed, failed->stage);
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<FetchFailure>> send_request() {
        const auto text = get_request_text(url_, {.resume_from = sink_.size()});
        if (auto failed = co_await connection_.write(text)) co_return failure(failed, FetchStage::Request);
        co_return std::nullopt;
    }

    // More bytes after those the parser has not taken yet.
    asio::awaitable<error_code> fill() {
        if (begin_ > 0) {
            std::memmove(staging_.get(), staging_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == staging_size) co_return error_code(http::error::header_limit);
        auto [failed, got] = co_await connection_.read_some({staging_.get() + end_, staging_size - end_});
        end_ += got;
        co_return failed;
    }

    std::size_t parse_staged(error_code& failed) {
        const std::size_t used = parser_.put(asio::buffer(staging_.get() + begin_, end_ - begin_), failed);
        begin_ += used;
        return used;
    }

    asio::awaitable<std::optional<FetchFailure>> read_header() {
        for (;;) {
            if (end_ > begin_) {
                error_code failed;
                parse_staged(failed);
                if (parser_.is_header_done()) co_return std::nullopt;
                if (failed && failed != http::error::need_more) co_return malformed(failed);
            }
            if (auto failed = co_await fill()) co_return failure(failed, FetchStage::Answer);
        }
    }

    asio::awaitable<Result> take_answer() {
        const auto& answer = parser_.get();
        const unsigned status = answer.result_int();
        if (is_redirect(status)) {
            const auto location = answer[http::field::location];
            if (location.empty()) {
                co_return std::unexpected(
                    FetchFailure{Kind::Http, fmt::format("{} answered {} without a Location", shown(), status)});
            }
            co_return FetchOutcome{FetchOutcome::Kind::Redirect, std::string(location), std::nullopt};
        }
        if (status == 416 && sink_.size() > 0) {
            const auto range = parse_content_range(answer[http::field::content_range]);
            co_return FetchOutcome{FetchOutcome::Kind::RangeNotSatisfiable, {}, range ? range->total : std::nullopt};
        }
        if (status == 200) {
            // A server that ignores Range sends the whole file: whatever was kept goes.
            if (sink_.size() > 0) {
                auto emptied = co_await sink_.start_over();
                if (!emptied) co_return std::unexpected(io_failure(emptied.error()));
            }
            const auto length = parser_.content_length();
            sink_.set_total(length ? std::optional(*length) : std::nullopt);
        } else if (status == 206) {
            if (auto wrong = co_await check_partial_answer()) co_return std::unexpected(std::move(*wrong));
        } else {
            co_return std::unexpected(status_failure(status, answer.reason(), shown()));
        }
        if (const auto total = sink_.total()) {
            if (*total > settings_.max_size) {
                const auto announced = fmt::format("announced a file of {}, more than", size_text(*total));
                co_return std::unexpected(too_large(announced));
            }
            if (auto full = check_free_space(*total)) co_return std::unexpected(std::move(*full));
        }
        if (auto failed = co_await receive_body()) co_return std::unexpected(std::move(*failed));
        if (const auto total = sink_.total(); total && sink_.size() != *total) {
            co_return std::unexpected(FetchFailure{
                Kind::Network, fmt::format("{} ended the file at byte {} of {}", shown(), sink_.size(), *total), true});
        }
        co_return FetchOutcome{FetchOutcome::Kind::Complete, {}, sink_.total()};
    }

    // The bytes must continue exactly where the sink ends; anything else would splice two
    // different pieces together.
    asio::awaitable<std::optional<FetchFailure>> check_partial_answer() {
        const auto range = parse_content_range(parser_.get()[http::field::content_range]);
        if (range && range->first && *range->first == sink_.size()) {
            sink_.set_total(range->total);
            co_return std::nullopt;
        }
        if (auto emptied = co_await sink_.start_over(); !emptied) co_return io_failure(emptied.error());
        co_return FetchFailure{
            Kind::Http, fmt::format("{} answered a range other than the one asked for; starting over", shown()), true};
    }

    // Chunks need the parser to take the framing out; a body told by its length, or by the end of
    // the connection, is decrypted straight into the sink's space, a copy less per byte.
    asio::awaitable<std::optional<FetchFailure>> receive_body() {
        if (parser_.chunked()) co_return co_await receive_chunks();
        // Not a conditional expression inside the co_await: GCC 12 evaluates both of its arms there.
        std::optional<std::uint64_t> length;
        if (const auto told = parser_.content_length()) length = *told;
        co_return co_await receive_plain(length);
    }

    // What follows each arrival: the size bound (also the end of a body that has no length, or
    // chunks that never stop) and the hand-over of a full buffer.
    asio::awaitable<std::optional<FetchFailure>> took(std::size_t arrived) {
        sink_.take(arrived);
        if (sink_.size() > settings_.max_size) co_return too_large("sent more than");
        if (sink_.full()) {
            if (auto passed = co_await sink_.pass_on(); !passed) co_return io_failure(passed.error());
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<FetchFailure>> receive_plain(std::optional<std::uint64_t> length) {
        std::uint64_t left = length.value_or(std::numeric_limits<std::uint64_t>::max());
        // First what came in with the header.
        while (left > 0 && end_ > begin_) {
            const auto space = sink_.space();
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>({left, end_ - begin_, space.size()}));
            std::memcpy(space.data(), staging_.get() + begin_, count);
            begin_ += count;
            left -= count;
            if (auto failed = co_await took(count)) co_return failed;
        }
        while (left > 0) {
            auto space = sink_.space();
            if (space.size() > left) space = space.first(static_cast<std::size_t>(left));
            auto [failed, got] = co_await connection_.read_some(space);
            // A body without a length ends with the server's TLS close; a bare TCP close may have
            // cut it, and is taken as a cut.
            if (failed == asio::error::eof && !length) break;
            if (failed) co_return failure(failed, FetchStage::Body);
            left -= got;
            if (auto failed_after = co_await took(got)) co_return failed_after;
        }
        co_return std::nullopt;
    }

    // The parser frames the chunks and copies their bytes into the sink's space.
    asio::awaitable<std::optional<FetchFailure>> receive_chunks() {
        while (!parser_.is_done()) {
            if (end_ > begin_) {
                const auto space = sink_.space();
                auto& body = parser_.get().body();
                body.data = space.data();
                body.size = space.size();
                error_code failed;
                const std::size_t used = parse_staged(failed);
                const std::size_t arrived = space.size() - body.size;
                if (auto failed_after = co_await took(arrived)) co_return failed_after;
                // need_buffer: the space is full; need_more: the rest of a chunk's framing is to come.
                if (failed && failed != http::error::need_buffer && failed != http::error::need_more)
                    co_return malformed(failed);
                if (used > 0 || arrived > 0) continue;
            }
            if (auto failed = co_await fill()) co_return failure(failed, FetchStage::Body);
        }
        co_return std::nullopt;
    }

    HttpsUrl url_;
    ImageSink& sink_;
    FetchSettings settings_;
    TlsConnection connection_;
    http::response_parser<http::buffer_body> parser_;
    std::unique_ptr<char[]> staging_;
    std::size_t begin_ = 0;  // the unparsed bytes of `staging_` are [begin_, end_)
    std::size_t end_ = 0;
};

}  // namespace

asio::awaitable<Result> fetch_once(HttpsUrl url, TlsContextPtr context, ImageSink& sink, FetchSettings settings) {
    Fetch fetch(std::move(url), context, sink, settings, co_await asio::this_coro::executor);
    co_return co_await fetch.run();
}

}  // namespace download::detail
