#include "tls_connection.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

namespace download::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// How much one receive may bring in: many records per system call, decrypted in one go.
constexpr std::size_t read_ahead_bytes = 256 * 1024;

}  // namespace

// The watchdog: it looks at the time of the last progress when it wakes, and sleeps again until
// that plus the stall timeout or the speed rule's next judgement, whichever comes first;
// progress itself only stores a time and a count. Its handler holds it weakly, as it may run
// after the connection is gone.
struct TlsConnection::Watch {
    Watch(asio::any_io_executor executor, tcp::socket& watched, const TransferLimits& limits)
        : timer(std::move(executor)), socket(watched), limit(limits.stall_timeout) {
        if (limits.min_speed_bytes_per_second > 0) {
            speed.emplace(limits.min_speed_bytes_per_second, limits.speed_window, last_progress);
        }
    }

    asio::steady_timer timer;
    tcp::socket& socket;
    std::chrono::milliseconds limit;
    Clock::time_point last_progress = Clock::now();
    std::optional<SpeedRule> speed;
    std::optional<SlowTransfer> slow;
    bool fired = false;

    void progress() { last_progress = Clock::now(); }
    void received(std::size_t bytes) {
        progress();
        if (speed) speed->received(bytes);
    }
    Clock::time_point wake_at() const {
        const auto stall_at = last_progress + limit;
        return speed ? std::min(stall_at, speed->next_judgement()) : stall_at;
    }
    // Whether the connection must end now.
    bool judge(Clock::time_point now) {
        if (now - last_progress >= limit) return true;
        if (speed && now >= speed->next_judgement()) slow = speed->judge(now);
        return slow.has_value();
    }
};

namespace {

void arm(const std::shared_ptr<TlsConnection::Watch>& watch) {
    watch->timer.expires_at(watch->wake_at());
    watch->timer.async_wait([weak = std::weak_ptr<TlsConnection::Watch>(watch)](const error_code& cancelled) {
        auto alive = weak.lock();
        if (!alive || cancelled) return;
        if (!alive->judge(Clock::now())) {
            arm(alive);
            return;
        }
        alive->fired = true;
        // Closing, not cancelling: a connect moving on to the next address stops only then.
        error_code ignored;
        alive->socket.close(ignored);
    });
}

}  // namespace

TlsConnection::TlsConnection(asio::any_io_executor executor, SSL_CTX* context, TransferLimits limits)
    : socket_(executor),
      session_(SSL_new(context), &SSL_free),
      watch_(std::make_shared<Watch>(executor, socket_, limits)) {
    if (!session_) std::abort();  // OpenSSL cannot allocate at all: nothing here can go on
    SSL_set_connect_state(session_.get());
    SSL_set_read_ahead(session_.get(), 1);
    SSL_set_default_read_buffer_len(session_.get(), read_ahead_bytes);
    arm(watch_);
}

TlsConnection::~TlsConnection() = default;

std::optional<SlowTransfer> TlsConnection::too_slow() const { return watch_->slow; }

std::optional<TlsConnection::Wait> TlsConnection::judge(int result, error_code& failed) const {
    const int saved_errno = errno;
    switch (SSL_get_error(session_.get(), result)) {
        case SSL_ERROR_WANT_READ: return Wait::Read;
        case SSL_ERROR_WANT_WRITE: return Wait::Write;
        case SSL_ERROR_ZERO_RETURN: failed = asio::error::eof; return std::nullopt;
        case SSL_ERROR_SYSCALL:
            // No error queued and no errno: the peer closed TCP without closing TLS.
            if (const auto queued = ERR_get_error(); queued != 0) {
                failed = error_code(static_cast<int>(queued), asio::error::get_ssl_category());
            } else if (saved_errno != 0) {
                failed = error_code(saved_errno, boost::system::system_category());
            } else {
                failed = asio::ssl::error::stream_truncated;
            }
            return std::nullopt;
        case SSL_ERROR_SSL: {
            const auto queued = ERR_get_error();
            if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                failed = asio::ssl::error::stream_truncated;
            } else {
                failed = error_code(static_cast<int>(queued), asio::error::get_ssl_category());
            }
            return std::nullopt;
        }
        default: failed = asio::ssl::error::unexpected_result; return std::nullopt;
    }
}

asio::awaitable<error_code> TlsConnection::wait_for(Wait wait) {
    auto [failed] =
        co_await socket_.async_wait(wait == Wait::Read ? tcp::socket::wait_read : tcp::socket::wait_write, as_result);
    if (watch_->fired) co_return error_code(boost::beast::error::timeout);
    co_return failed;
}

asio::awaitable<error_code> TlsConnection::connect(tcp::resolver::results_type endpoints) {
    watch_->progress();
    auto [failed, endpoint] = co_await asio::async_connect(socket_, endpoints, as_result);
    if (watch_->fired) co_return error_code(boost::beast::error::timeout);
    if (failed) co_return failed;
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // OpenSSL reads and writes the socket itself; Asio only waits for it to be ready.
    socket_.non_blocking(true, failed);
    if (failed) co_return failed;
    if (SSL_set_fd(session_.get(), socket_.native_handle()) != 1) co_return error_code(asio::error::no_memory);
    watch_->progress();
    co_return error_code{};
}

asio::awaitable<error_code> TlsConnection::handshake(std::string host, bool host_is_address) {
    SSL* session = session_.get();
    if (host_is_address) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str());
    } else {
        // The macro form casts away const; the call only reads the name.
        SSL_ctrl(session, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
        SSL_set1_host(session, host.c_str());
    }
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_do_handshake(session);
        if (result == 1) break;
        error_code failed;
        const auto wait = judge(result, failed);
        if (!wait) co_return failed;
        if (auto waited = co_await wait_for(*wait)) co_return waited;
        watch_->progress();
    }
    watch_->progress();
    co_return error_code{};
}

asio::awaitable<error_code> TlsConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ERR_clear_error();
        errno = 0;
        std::size_t written = 0;
        const int result = SSL_write_ex(session_.get(), bytes.data(), bytes.size(), &written);
        if (result == 1) {
            bytes.remove_prefix(written);
            watch_->progress();
            continue;
        }
        error_code failed;
        const auto wait = judge(result, failed);
        if (!wait) co_return failed;
        if (auto waited = co_await wait_for(*wait)) co_return waited;
    }
    co_return error_code{};
}

asio::awaitable<std::pair<error_code, std::size_t>> TlsConnection::read_some(std::span<char> into) {
    if (deferred_failure_) co_return std::pair(*deferred_failure_, std::size_t{0});
    if (into.empty()) co_return std::pair(error_code{}, std::size_t{0});
    for (;;) {
        std::size_t total = 0;
        std::optional<Wait> wait;
        while (total < into.size()) {
            ERR_clear_error();
            errno = 0;
            std::size_t got = 0;
            const int result = SSL_read_ex(session_.get(), into.data() + total, into.size() - total, &got);
            if (result == 1) {
                total += got;
                continue;
            }
            error_code failed;
            wait = judge(result, failed);
            if (wait) break;
            // The bytes before the failure are the caller's first; the failure comes next time.
            if (total > 0) {
                deferred_failure_ = failed;
                break;
            }
            co_return std::pair(failed, std::size_t{0});
        }
        if (total > 0) {
            watch_->received(total);
            co_return std::pair(error_code{}, total);
        }
        if (auto waited = co_await wait_for(*wait)) co_return std::pair(waited, std::size_t{0});
    }
}

}  // namespace download::detail
