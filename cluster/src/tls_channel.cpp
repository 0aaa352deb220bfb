#include "tls_channel.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client_settings.hpp"

namespace cluster::detail {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// The most plaintext one TLS record carries.
constexpr std::size_t largest_record = 16 * 1024;

// What an OpenSSL call that did not succeed means, in the error codes the TLS stream of Asio uses,
// so that messages read the same whichever layer met the fault.
enum class Step { Done, NeedInput, Failed };

Step judge(SSL* session, int result, error_code& failed) {
    const int reason = SSL_get_error(session, result);
    const auto queued = static_cast<int>(ERR_get_error());
    switch (reason) {
        case SSL_ERROR_NONE: return Step::Done;
        case SSL_ERROR_WANT_READ: return Step::NeedInput;
        case SSL_ERROR_ZERO_RETURN: failed = asio::error::eof; return Step::Failed;
        case SSL_ERROR_SSL:
            failed = error_code(queued, asio::error::get_ssl_category());
            return Step::Failed;
        case SSL_ERROR_SYSCALL:
            failed = queued == 0 ? error_code(asio::ssl::error::unspecified_system_error)
                                 : error_code(queued, asio::error::get_ssl_category());
            return Step::Failed;
        default: failed = asio::ssl::error::unexpected_result; return Step::Failed;
    }
}

// The session reads what came off the socket from where it landed: a source whose bytes are the
// channel's `Received` span, set anew for every socket read, so reading allocates nothing.
int read_received(BIO* source, char* out, std::size_t wanted, std::size_t* got) {
    auto& bytes = *static_cast<TlsChannel::Received*>(BIO_get_data(source));
    BIO_clear_retry_flags(source);
    *got = std::min(wanted, bytes.size);
    if (*got == 0) {
        BIO_set_retry_read(source);  // none yet: more is to come, this is not the end
        return 0;
    }
    std::memcpy(out, bytes.data, *got);
    bytes.data += *got;
    bytes.size -= *got;
    return 1;
}

long control_received(BIO* source, int command, long, void*) {
    if (command == BIO_CTRL_PENDING) return static_cast<long>(static_cast<TlsChannel::Received*>(BIO_get_data(source))->size);
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int open_received(BIO* source) {
    BIO_set_init(source, 1);
    return 1;
}

// Made once and never changed; shared by every channel.
const BIO_METHOD* received_method() {
    static const BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "received bytes");
        BIO_meth_set_read_ex(made, &read_received);
        BIO_meth_set_ctrl(made, &control_received);
        BIO_meth_set_create(made, &open_received);
        return made;
    }();
    return method;
}

}  // namespace

TlsChannel::TlsChannel(boost::beast::tcp_stream& transport, const TlsContextPtr& context,
                       const std::string& verified_name, bool check_name)
    : transport_(transport), session_(SSL_new(context->native_handle()), &SSL_free), incoming_(first_read) {
    SSL* session = session_.get();
    // What goes to the server collects in a buffer of the session's own; what comes from it is
    // read where it landed (see receive).
    to_server_ = BIO_new(BIO_s_mem());
    from_server_ = BIO_new(received_method());
    BIO_set_data(from_server_, &received_);
    SSL_set_bio(session, from_server_, to_server_);
    SSL_set_connect_state(session);
    SSL_set_mode(session, SSL_MODE_RELEASE_BUFFERS);
    const bool address = as_address(verified_name).has_value();
    if (!address) {
        // The macro form casts away const; the call itself only reads the name.
        SSL_ctrl(session, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(verified_name.c_str()));
    }
    if (check_name) {
        if (address) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), verified_name.c_str());
        } else {
            SSL_set1_host(session, verified_name.c_str());
        }
    }
}

bool TlsChannel::holds_unread() const { return SSL_pending(session_.get()) > 0 || received_.size > 0; }

void TlsChannel::release_read_buffer() {
    // Only between answers: the session has taken every received byte by then.
    if (holds_unread() || incoming_.size() == first_read) return;
    incoming_ = std::vector<char>(first_read);
    last_read_full_ = false;
}

asio::awaitable<error_code> TlsChannel::flush() {
    while (BIO_ctrl_pending(to_server_) > 0) {
        outgoing_.resize(BIO_ctrl_pending(to_server_));
        const int taken = BIO_read(to_server_, outgoing_.data(), static_cast<int>(outgoing_.size()));
        if (taken <= 0) break;
        auto [failed, written] =
            co_await asio::async_write(transport_, asio::buffer(outgoing_.data(), static_cast<std::size_t>(taken)), as_result);
        if (failed) co_return failed;
    }
    co_return error_code{};
}

asio::awaitable<error_code> TlsChannel::receive() {
    // The last read filled the buffer, so more was waiting: read more at once. Only now, with
    // the session done with the bytes it holds, may the buffer move.
    if (last_read_full_ && incoming_.size() < largest_read) incoming_.resize(incoming_.size() * 2);
    auto [failed, got] = co_await transport_.async_read_some(asio::buffer(incoming_), as_result);
    if (failed == asio::error::eof) {
        // The server closed the connection without closing the TLS session first.
        co_return error_code(asio::ssl::error::stream_truncated);
    }
    if (failed) co_return failed;
    // The session reads these bytes in place. It asks for more only once it has taken them all
    // (a record cut off at the end waits in its own buffer), so `incoming_` is free again by the
    // next receive.
    received_ = Received{incoming_.data(), got};
    last_read_full_ = got == incoming_.size();
    co_return error_code{};
}

asio::awaitable<error_code> TlsChannel::handshake() {
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(session_.get());
        error_code failed;
        const Step step = judge(session_.get(), result, failed);
        // Whatever the outcome, the server must see what TLS wrote (an alert, the last message).
        if (auto sent = co_await flush(); sent && !failed) failed = sent;
        if (step == Step::Done && !failed) co_return error_code{};
        if (step == Step::Failed || failed) co_return failed;
        if (auto received = co_await receive()) co_return received;
    }
}

asio::awaitable<error_code> TlsChannel::write(std::string_view plaintext) {
    while (!plaintext.empty()) {
        ERR_clear_error();
        std::size_t written = 0;
        const int result = SSL_write_ex(session_.get(), plaintext.data(), plaintext.size(), &written);
        error_code failed;
        if (result <= 0 && judge(session_.get(), result, failed) == Step::Failed) co_return failed;
        plaintext.remove_prefix(written);
        if (auto sent = co_await flush()) co_return sent;
        // Writing into memory never waits for the server, so no progress means renegotiation
        // wants an answer first.
        if (written == 0) {
            if (auto received = co_await receive()) co_return received;
        }
    }
    co_return error_code{};
}

std::size_t TlsChannel::decrypt(boost::beast::flat_buffer& out, error_code& failed) {
    std::size_t total = 0;
    for (;;) {
        // Room for what is buffered, at least a whole record.
        const std::size_t buffered = received_.size + SSL_pending(session_.get());
        const std::size_t room = std::max(buffered, largest_record);
        auto space = out.prepare(std::min(room, out.max_size() - out.size()));
        ERR_clear_error();
        std::size_t got = 0;
        const int result = SSL_read_ex(session_.get(), space.data(), space.size(), &got);
        out.commit(got);
        total += got;
        if (result > 0) continue;
        judge(session_.get(), result, failed);  // sets `failed` unless more input is all it needs
        return total;
    }
}

asio::awaitable<error_code> TlsChannel::read(boost::beast::flat_buffer& out) {
    for (;;) {
        error_code failed;
        const std::size_t got = decrypt(out, failed);
        // Reading may have queued an answer to the server (a key update, an alert).
        if (BIO_ctrl_pending(to_server_) > 0) {
            if (auto sent = co_await flush(); sent && !failed) failed = sent;
        }
        if (got > 0) co_return error_code{};
        if (failed) co_return failed;
        if (auto received = co_await receive()) co_return received;
    }
}

}  // namespace cluster::detail
