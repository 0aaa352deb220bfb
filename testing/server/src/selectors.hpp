// Label and field selectors of list and watch requests, parsed once per request and matched
// against each stored object. Label selectors take the set-based grammar (=, ==, !=, in, notin,
// exists, !exists); field selectors take =, == and != terms joined by commas (AND), over the fields
// a kind makes selectable (metadata.name and metadata.namespace for the custom resources; see
// pod_field_selectors.hpp for the built-in kinds).
#pragma once

#include <expected>
#include <functional>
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

// The selectable fields of one object and their values, e.g. {"spec.nodeName": "node-1"}. A field
// the object does not have reads as "", as in the real server's fields.Set.
using FieldSet = std::map<std::string, std::string, std::less<>>;

class FieldSelector {
public:
    // Takes a field label as written and gives the field it selects on (an alias is rewritten),
    // or the refusal text.
    using LabelCheck = std::function<std::expected<std::string, std::string>(std::string_view label)>;

    // The grammar, with each field checked by `check`.
    static std::expected<FieldSelector, std::string> parse(std::string_view text, const LabelCheck& check);
    // The custom resources' form: metadata.name and metadata.namespace.
    static std::expected<FieldSelector, std::string> parse(std::string_view text);
    bool matches(const FieldSet& fields) const;
    bool matches(std::string_view name, std::string_view namespace_name) const;
    bool empty() const { return terms_.empty(); }

private:
    struct Term {
        std::string field;
        bool negated;
        std::string value;
    };
    std::vector<Term> terms_;
};

}  // namespace testcluster
