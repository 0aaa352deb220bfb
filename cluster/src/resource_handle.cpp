/*
 * Carries typed list, patch and watch calls from options to decoded values. A handle computes its
 * collection path once; a call checks the namespace, builds a request from that path and gives it
 * to the client. List and patch pass a decoder along and yield one value, while watch opens a
 * stream and wraps its body in a WatchStream. That stream cuts the body into lines and decodes one
 * event per line, as the caller asks for them.
 */
#include "cluster/resource_handle.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "answer.hpp"
#include "client_impl.hpp"
#include "crd/decode_object.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "jsonread/debug_text.hpp"
#include "line_splitter.hpp"
#include "logging/logger.hpp"
#include "request_builder.hpp"

namespace cluster {

namespace asio = boost::asio;

// Two layers: the outer one is empty when there is no item, the inner one holds an event or an
// error. From next() an empty item means the stream is over; from read_line it means only that
// this line is skipped.
template <class T>
using WatchItem = std::optional<std::expected<crd::ResourceEvent<T>, ClusterError>>;

namespace {

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

// Pulls body pieces into the line splitter and lines out of it. It needs two flags because the
// body can end while the splitter still holds lines: body_ended_ stops the reading, finished_
// stops the stream. Once finished_ is set, further calls to next() return an empty item without
// touching the body.
template <class T>
class WatchStream<T>::Impl {
public:
    Impl(ResponseStream body, std::optional<std::size_t> longest_line) : body_(std::move(body)), lines_(longest_line) {}

    asio::awaitable<WatchItem<T>> next() {
        while (!finished_) {
            // Lines already held go out before more of the body is awaited, so a piece with three
            // events serves three calls with one read.
            if (auto line = lines_.next_line()) {
                if (auto item = read_line(*line)) co_return item;
                continue;
            }
            // next_line() returns none both when it needs more bytes and when a line was too long.
            // Without this test the loop would read on, feeding pieces the splitter ignores.
            if (lines_.overlong()) co_return overlong();
            if (body_ended_) {
                // Set before the rest is read, since finish() empties the splitter and there is
                // nothing left for a later call.
                finished_ = true;
                if (auto rest = lines_.finish()) {
                    if (auto item = read_line(*rest)) co_return item;
                }
                // finish() can be the first to meet the bound, as next_line() allows one byte more
                // for a possible carriage return. With a bound of 10 and 11 bytes left without a
                // line feed, next_line() only waits and finish() gives up.
                if (lines_.overlong()) co_return overlong();
                break;
            }
            auto piece = co_await body_.next_chunk();
            if (!piece) {
                finished_ = true;
                // A connection cut off mid-stream counts as an ordinary end: it is logged, and an
                // unfinished line still in the splitter is dropped. Other read failures reach the
                // caller as one last item.
                if (piece.error().cut_off) {
                    logging::warn(detail::log_target, "eof in poll: {}", piece.error().message);
                    break;
                }
                co_return WatchItem<T>(std::unexpected(ClusterError::read_events(piece.error().message)));
            }
            // An empty piece marks the end of the body. The loop then goes round once more to
            // treat what the splitter still holds.
            if (*piece) {
                lines_.feed(**piece);
            } else {
                body_ended_ = true;
            }
        }
        co_return WatchItem<T>();
    }

private:
    // The event on the line is lost, so the stream ends here; its connection, with the rest of
    // the body unread, is closed rather than pooled.
    WatchItem<T> overlong() {
        finished_ = true;
        // The fallback of 0 never shows, because a line can be too long only when a bound is set.
        return std::unexpected(ClusterError::too_large(
            fmt::format("a watch event longer than {} bytes", lines_.longest_line().value_or(0))));
    }

    // The item a line yields, or none for a line that is skipped (empty or cut off).
    WatchItem<T> read_line(const std::string& line) {
        // Comes before the decoding and ends the stream, unlike the failures further down, which
        // are returned for their line while the next call goes on with the following one.
        if (detail::utf8_failure(line)) {
            finished_ = true;
            return std::unexpected(ClusterError::read_events("Unable to decode input as UTF8"));
        }
        if (blank(line)) return std::nullopt;
        auto event = crd::decode_event<T>(line);
        if (event) return std::move(*event);
        // The order matters: a cut-off line is skipped, then a line that is no event is tried as
        // an error status from the server, and only what is neither becomes a decode error.
        if (event.error().kind == jsonread::DecodeErrorKind::Eof) return std::nullopt;
        if (auto status = crd::decode_error_status(line)) return std::unexpected(ClusterError::api(std::move(*status)));
        return std::unexpected(ClusterError::decode(std::move(event.error())));
    }

    ResponseStream body_;
    detail::LineSplitter lines_;
    bool body_ended_ = false;
    bool finished_ = false;
};

template <class T>
WatchStream<T>::WatchStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
template <class T>
WatchStream<T>::WatchStream(WatchStream&&) noexcept = default;
template <class T>
WatchStream<T>& WatchStream<T>::operator=(WatchStream&&) noexcept = default;
// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
template <class T>
WatchStream<T>::~WatchStream() = default;

template <class T>
asio::awaitable<WatchItem<T>> WatchStream<T>::next() {
    // The stream must stay alive until the awaited item has arrived, and one that was moved from
    // has no Impl to call.
    co_return co_await impl_->next();
}

template <class T>
ResourceHandle<T>::ResourceHandle(ClusterClient client, std::optional<std::string> namespace_name)
    : client_(std::move(client)), namespace_(std::move(namespace_name)) {
    // Views the member, since the parameter has been moved from by now. The namespace is not
    // checked here; list, patch and watch each do that before anything is sent.
    std::optional<std::string_view> scope;
    if (namespace_) scope = *namespace_;
    collection_path_ = crd::collection_path(T::identity, scope);
}

template <class T>
ResourceHandle<T> ResourceHandle<T>::all(ClusterClient client) {
    return ResourceHandle(std::move(client), std::nullopt);
}

template <class T>
ResourceHandle<T> ResourceHandle<T>::namespaced(ClusterClient client, std::string namespace_name) {
    return ResourceHandle(std::move(client), std::move(namespace_name));
}

namespace {

std::expected<void, ClusterError> check_namespace(const std::optional<std::string>& namespace_name) {
    if (!namespace_name) return {};
    return detail::check_path_segment(*namespace_name);
}

// The value of an answer to a request whose success answer is one JSON document.
template <class R, auto decode>
std::expected<R, ClusterError> decode_answer(std::expected<HttpResponse, ClusterError> response) {
    if (!response) return std::unexpected(std::move(response.error()));
    // success_body is called just for its error, so it has to fail for each status that
    // is_error_status accepts.
    if (detail::is_error_status(response->status)) return std::unexpected(detail::success_body(std::move(*response)).error());
    // The parse is the UTF-8 check of a success body; undecodable_body makes the full check.
    auto decoded = decode(response->body);
    // The body is used again for the error, so a decoder that fails must leave it readable.
    if (!decoded) return std::unexpected(detail::undecodable_body(response->body, std::move(decoded.error())));
    return std::move(*decoded);
}

// Reads a list answer into what ListAnswer<T> says: views that keep the body, or owning values.
template <class T>
std::expected<ListAnswer<T>, jsonread::DecodeError> read_list(std::string& body) {
    if constexpr (std::is_same_v<ListAnswer<T>, crd::NodeInstanceList>) {
        return crd::NodeInstanceList::read(body);
    } else {
        return crd::decode_list<T>(body);
    }
}

}  // namespace

// List and patch are no coroutines themselves, and their answers are decoded within the request's
// own frame: a run waiting for a connection then holds no frame of theirs, which counts when
// thousands of runs are in flight.
template <class T>
asio::awaitable<std::expected<ListAnswer<T>, ClusterError>> ResourceHandle<T>::list(ListOptions options) const {
    // A failed check travels on in place of the request, so the caller gets it from the awaitable
    // like any other error. The checks run when list is called, not when the result is awaited.
    auto checked = check_namespace(namespace_);
    auto request = checked ? detail::list_request(collection_path_, options)
                           : std::expected<HttpRequest, ClusterError>(std::unexpected(checked.error()));
    return client_.send_and_finish<ListAnswer<T>>(std::move(request), &decode_answer<ListAnswer<T>, &read_list<T>>);
}

template <class T>
asio::awaitable<std::expected<T, ClusterError>> ResourceHandle<T>::patch(std::string name, PatchOptions options,
                                                                          PatchKind kind,
                                                                          boost::json::value document) const {
    // Name and option errors win over a bad namespace here, the reverse of list and watch.
    auto request = detail::patch_request(collection_path_, name, options, kind, document);
    if (request) {
        if (auto checked = check_namespace(namespace_); !checked) request = std::unexpected(checked.error());
    }
    return client_.send_and_finish<T>(std::move(request), &decode_answer<T, &crd::decode_object<T>>);
}

template <class T>
asio::awaitable<std::expected<WatchStream<T>, ClusterError>> ResourceHandle<T>::watch(
    WatchOptions options, std::string resource_version) const {
    // This one is a coroutine, so it works on a copy in its own frame: once it has started, the
    // handle it was called on may go away while the stream is being opened.
    ResourceHandle handle = *this;
    if (auto checked = check_namespace(handle.namespace_); !checked) co_return std::unexpected(checked.error());
    auto request = detail::watch_request(handle.collection_path_, options, resource_version);
    if (!request) co_return std::unexpected(request.error());
    auto stream = co_await handle.client_.open_stream(std::move(*request));
    if (!stream) co_return std::unexpected(stream.error());
    co_return WatchStream<T>(
        std::make_unique<typename WatchStream<T>::Impl>(std::move(*stream), handle.client_.limits().watch_line_bytes));
}

template <class T>
std::string ResourceHandle<T>::debug_text() const {
    return "ResourceHandle { path: " + jsonread::debug_quote(collection_path_) +
           ", namespace: " + jsonread::debug_string(namespace_) + " }";
}

// The templates are defined in this source file, so other files can link only against the types
// instantiated here; a new resource type needs its own two lines.
template class WatchStream<crd::NodeOS>;
template class WatchStream<crd::NodeInstance>;
template class ResourceHandle<crd::NodeOS>;
template class ResourceHandle<crd::NodeInstance>;

}  // namespace cluster
