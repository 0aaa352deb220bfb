// The body of a whole answer as Beast reads it: text appended as it arrives, without first
// filling the room it takes with zeros (which the standard string body does, and which costs as
// much as the copy for answers of megabytes).
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

namespace cluster::detail {

struct AnswerBody {
    using value_type = std::string;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool is_request, class Fields>
        reader(boost::beast::http::header<is_request, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& failed) {
            failed = {};
            if (!length) return;
            if (*length > body_.max_size()) {
                failed = boost::beast::http::error::buffer_overflow;
                return;
            }
            body_.reserve(static_cast<std::size_t>(*length));
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& failed) {
            const std::size_t extra = boost::asio::buffer_size(buffers);
            const std::size_t size = body_.size();
            if (extra > body_.max_size() - size) {
                failed = boost::beast::http::error::buffer_overflow;
                return 0;
            }
            body_.resize_and_overwrite(size + extra, [&](char* data, std::size_t) {
                boost::asio::buffer_copy(boost::asio::buffer(data + size, extra), buffers);
                return size + extra;
            });
            failed = {};
            return extra;
        }

        void finish(boost::system::error_code& failed) { failed = {}; }

    private:
        value_type& body_;
    };
};

}  // namespace cluster::detail
