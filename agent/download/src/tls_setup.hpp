// The TLS client settings of a download, made from a NodeOS's PEM text: the servers it trusts
// (the given CA certificates, else the system's trust store), TLS 1.2 at least, and the client
// certificate with its key when both are given. The key is read from memory and never written
// anywhere; the messages name the field that is wrong and never repeat its text.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "download/image_download.hpp"

namespace download::detail {

using TlsContextPtr = std::shared_ptr<boost::asio::ssl::context>;

std::expected<TlsContextPtr, std::string> make_tls_context(const TlsMaterial& material);

}  // namespace download::detail
