/*
 * Parses an origin-form target and copies its decoded parts out, or gives nullopt when it does not
 * parse.
 */
#include "request_target.hpp"

#include <boost/url.hpp>

namespace testcluster {

std::optional<RequestTarget> parse_request_target(std::string_view target) {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return std::nullopt;
    RequestTarget result;
    result.path = parsed->path();
    boost::urls::encoding_opts form_options;
    form_options.space_as_plus = true;
    // "?a=x+y&b" gives a as "x y" and b, having no value, as "".
    for (auto param : parsed->params(form_options))
        result.query.emplace_back(std::string(param.key), param.has_value ? std::string(param.value) : std::string{});
    return result;
}

}  // namespace testcluster
