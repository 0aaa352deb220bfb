/*
 * Parses selector text into a list of requirements and tests objects against it. Both parsers cut
 * the text with split_terms, recognise each term by the operator found in it, and refuse the whole
 * text at the first bad term. Matching demands that every requirement holds, so a selector parsed
 * from blank text has none and matches everything. The parsed selectors own copies of their
 * strings and do not depend on the query text afterwards.
 */
#include "selectors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace testcluster {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Splits at commas that are not inside parentheses (set values "in (a,b)").
std::vector<std::string_view> split_terms(std::string_view text) {
    // The terms are views into `text`, which must outlive them.
    std::vector<std::string_view> terms;
    int depth = 0;
    std::size_t start = 0;
    // Runs one step past the end so that the last term is stored by the same branch. "a in
    // (x,y),b=1" gives two terms, and empty text gives one empty term.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == '(') ++depth;
        if (i < text.size() && text[i] == ')') --depth;
        if (i == text.size() || (text[i] == ',' && depth == 0)) {
            terms.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    return terms;
}

// Besides judging names, this refuses what no operator branch understood: "a b" arrives as a key
// to test for existence and fails on its space.
bool valid_label_part(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/';
    });
}

// "env=" is valid and selects objects whose env label is present but empty.
bool valid_label_value(std::string_view text) { return text.empty() || valid_label_part(text); }

}  // namespace

std::expected<LabelSelector, std::string> LabelSelector::parse(std::string_view text) {
    LabelSelector selector;
    if (trim(text).empty()) return selector;
    for (std::string_view term : split_terms(text)) {
        // Quotes only the term at fault, not the whole selector.
        auto fail = [&] { return std::unexpected(fmt::format("unable to parse requirement: {}", term)); };
        Requirement requirement;
        // The order of the branches matters: "!=" must be sought before "=", or "a!=b" would be
        // split into the key "a!" and the value "b".
        if (term.starts_with("!")) {
            requirement = {std::string(trim(term.substr(1))), Op::NotExists, {}};
        } else if (auto pos = term.find(" notin "); pos != std::string_view::npos || term.find(" in ") != std::string_view::npos) {
            bool negated = pos != std::string_view::npos;
            if (!negated) pos = term.find(" in ");
            // Skips the operator with its spaces, 7 characters for " notin " and 4 for " in ".
            std::string_view set = trim(term.substr(pos + (negated ? 7 : 4)));
            if (set.size() < 2 || set.front() != '(' || set.back() != ')') return fail();
            requirement = {std::string(trim(term.substr(0, pos))), negated ? Op::NotIn : Op::In, {}};
            // An empty set "()" splits into one empty value, so "a in ()" selects objects whose
            // label a is present and empty.
            for (std::string_view value : split_terms(set.substr(1, set.size() - 2))) requirement.values.emplace_back(value);
        } else if (auto ne = term.find("!="); ne != std::string_view::npos) {
            requirement = {std::string(trim(term.substr(0, ne))), Op::NotEquals, {std::string(trim(term.substr(ne + 2)))}};
        } else if (auto eq = term.find('='); eq != std::string_view::npos) {
            // Both signs of "==" are skipped; otherwise "a==b" would leave the value "=b", which
            // fails the character check.
            std::size_t skip = term.substr(eq).starts_with("==") ? 2 : 1;
            requirement = {std::string(trim(term.substr(0, eq))), Op::Equals, {std::string(trim(term.substr(eq + skip)))}};
        } else {
            requirement = {std::string(term), Op::Exists, {}};
        }
        // Checked once here for every form of requirement.
        if (!valid_label_part(requirement.key)) return fail();
        for (const auto& value : requirement.values)
            if (!valid_label_value(value)) return fail();
        selector.requirements_.push_back(std::move(requirement));
    }
    return selector;
}

bool LabelSelector::matches(const LabelMap& labels) const {
    return std::all_of(requirements_.begin(), requirements_.end(), [&](const Requirement& requirement) {
        auto found = labels.find(requirement.key);
        bool present = found != labels.end();
        // False when the label is absent, so the negated operators accept such objects:
        // "env!=prod" matches one with no env label.
        auto in_values = [&] {
            return present && std::find(requirement.values.begin(), requirement.values.end(), found->second) !=
                                  requirement.values.end();
        };
        switch (requirement.op) {
            case Op::Exists: return present;
            case Op::NotExists: return !present;
            case Op::Equals:
            case Op::In: return in_values();
            case Op::NotEquals:
            case Op::NotIn: return !in_values();
        }
        return false;
    });
}

std::expected<FieldSelector, std::string> FieldSelector::parse(std::string_view text, const LabelCheck& check) {
    FieldSelector selector;
    if (trim(text).empty()) return selector;
    for (std::string_view term : split_terms(text)) {
        // The braces set negated to false, which the "=" and "==" branches rely on.
        Term parsed{};
        // "!=" and "==" are tried before "=", since each contains it; value_pos then points just
        // past the operator found.
        std::size_t op_pos = term.find("!=");
        std::size_t value_pos = 0;
        if (op_pos != std::string_view::npos) {
            parsed.negated = true;
            value_pos = op_pos + 2;
        } else if (op_pos = term.find("=="); op_pos != std::string_view::npos) {
            value_pos = op_pos + 2;
        } else if (op_pos = term.find('='); op_pos != std::string_view::npos) {
            value_pos = op_pos + 1;
        } else {
            return std::unexpected(fmt::format("invalid selector: '{}'; can't understand '{}'", text, term));
        }
        // The field that `check` returns is stored, not the label as written, so matches looks up
        // the rewritten name. The value is taken as it is, without a character check.
        auto field = check(trim(term.substr(0, op_pos)));
        if (!field) return std::unexpected(std::move(field.error()));
        parsed.field = std::move(*field);
        parsed.value = std::string(trim(term.substr(value_pos)));
        selector.terms_.push_back(std::move(parsed));
    }
    return selector;
}

std::expected<FieldSelector, std::string> FieldSelector::parse(std::string_view text) {
    return parse(text, [](std::string_view field) -> std::expected<std::string, std::string> {
        if (field != "metadata.name" && field != "metadata.namespace")
            return std::unexpected(fmt::format("\"{}\" is not a known field selector: only \"metadata.name\", "
                                               "\"metadata.namespace\"",
                                               field));
        return std::string(field);
    });
}

bool FieldSelector::matches(const FieldSet& fields) const {
    return std::all_of(terms_.begin(), terms_.end(), [&](const Term& term) {
        auto found = fields.find(term.field);
        // Since a missing field reads as "", "spec.nodeName=" matches an object without that
        // field, and "spec.nodeName!=node-1" matches it too.
        std::string_view value = found == fields.end() ? std::string_view{} : std::string_view(found->second);
        // Negation flips the comparison: equal values give true != true, which is false, for a
        // "!=" term.
        return (value == term.value) != term.negated;
    });
}

bool FieldSelector::matches(std::string_view name, std::string_view namespace_name) const {
    // Holds just the two fields that the one-argument parse admits; a term on another field would
    // be compared with "".
    return matches(FieldSet{{"metadata.name", std::string(name)}, {"metadata.namespace", std::string(namespace_name)}});
}

}  // namespace testcluster
