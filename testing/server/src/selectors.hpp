// Label and field selectors of list and watch requests, parsed once per request and matched
// against each stored object. Label selectors take the set-based grammar (=, ==, !=, in, notin,
// exists, !exists); field selectors take metadata.name and metadata.namespace with =, == and !=.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testcluster {

using LabelMap = std::map<std::string, std::string, std::less<>>;

class LabelSelector {
public:
    static std::expected<LabelSelector, std::string> parse(std::string_view text);
    bool matches(const LabelMap& labels) const;
    bool empty() const { return requirements_.empty(); }

private:
    enum class Op { Equals, NotEquals, In, NotIn, Exists, NotExists };
    struct Requirement {
        std::string key;
        Op op;
        std::vector<std::string> values;
    };
    std::vector<Requirement> requirements_;
};

class FieldSelector {
public:
    static std::expected<FieldSelector, std::string> parse(std::string_view text);
    bool matches(std::string_view name, std::string_view namespace_name) const;
    bool empty() const { return terms_.empty(); }

private:
    struct Term {
        bool is_name;
        bool negated;
        std::string value;
    };
    std::vector<Term> terms_;
};

}  // namespace testcluster
