// How the plugin marks text: colours only when standard output is a terminal and NO_COLOR is
// unset or empty, so pipes, files and scripts always get plain text.
#pragma once

#include <string>
#include <string_view>

namespace kubectl_nodeos {

class Style {
public:
    explicit Style(bool colours) : colours_(colours) {}
    // For standard output (fd 1) of this process.
    static Style for_stdout();

    std::string good(std::string_view text) const { return wrap("32", text); }
    std::string warning(std::string_view text) const { return wrap("33", text); }
    std::string bad(std::string_view text) const { return wrap("31", text); }
    std::string bold(std::string_view text) const { return wrap("1", text); }
    bool colours() const { return colours_; }

private:
    std::string wrap(std::string_view code, std::string_view text) const;
    bool colours_;
};

}  // namespace kubectl_nodeos
