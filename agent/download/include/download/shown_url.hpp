// How a download URL appears in logs, phases and failure messages. A pre-signed URL carries its
// credential in the query (and some URLs carry a password in the user information), so only the
// scheme, host, port and path are ever shown.
#pragma once

#include <string>
#include <string_view>

namespace download {

// Scheme, host, port and path, without user information, query or fragment; "(not a valid URL)"
// for text that does not parse, so that nothing of it is repeated.
std::string shown_url(std::string_view text);

}  // namespace download
