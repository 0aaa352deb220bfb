/*
 * Turns C++ source into tokens, picks the warning and error calls out of them, and compares their
 * format strings with a document's text. The lexer drops comments and keeps each literal as one
 * token, so the later steps match on token kinds and cannot mistake quoted text for code.
 * find_log_calls looks for a fixed run of tokens, splits the call's arguments and reads the level
 * and format from them. On the document side, has_words and mentions both rest on literal_pieces,
 * which cuts a format string at its replacement fields.
 */
#include "log_call_scan.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace guide_check {
namespace {

// Just enough of C++'s lexical grammar to tell code from comments and literals.
struct Token {
    enum class Kind { Word, String, Symbol, Other };
    Kind kind;
    std::string text;  // a String's text with its escapes resolved
    int line;
};

bool is_word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Makes a single pass over a source it does not own: the text behind the view must outlive the
// lexer. at_ moves only forward, and line_ counts the newlines passed through advance(), so code
// that may cross a newline has to step with advance() for later tokens to get the right line.
class Lexer {
public:
    explicit Lexer(std::string_view source) : source_(source) {}

    std::vector<Token> tokens() {
        std::vector<Token> out;
        while (skip_space_and_comments()) {
            // Taken before the token is read, so a raw string that spans lines is reported where
            // it starts.
            const int line = line_;
            const char c = source_[at_];
            if (is_word_start(c)) {
                std::string word = take_while(is_word_char);
                // A prefix counts only when the quote follows directly: u8"x" is one String token,
                // while in u8 "x" the word and the string are two tokens.
                if (peek() == '"' && is_string_prefix(word)) {
                    out.push_back({Token::Kind::String, string_after_prefix(word), line});
                } else if (peek() == '\'' && is_string_prefix(word)) {
                    skip_quoted('\'');
                    out.push_back({Token::Kind::Other, word, line});
                } else {
                    out.push_back({Token::Kind::Word, std::move(word), line});
                }
            } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
                out.push_back({Token::Kind::Other, take_number(), line});
            } else if (c == '"') {
                out.push_back({Token::Kind::String, quoted('"'), line});
            } else if (c == '\'') {
                out.push_back({Token::Kind::Other, quoted('\''), line});
            } else if (c == ':' && peek(1) == ':') {
                at_ += 2;
                out.push_back({Token::Kind::Symbol, "::", line});
            } else {
                ++at_;
                out.push_back({Token::Kind::Symbol, std::string(1, c), line});
            }
        }
        return out;
    }

private:
    char peek(std::size_t ahead = 0) const {
        return at_ + ahead < source_.size() ? source_[at_ + ahead] : '\0';
    }

    void advance() {
        if (source_[at_] == '\n') ++line_;
        ++at_;
    }

    // False at the end of the source.
    bool skip_space_and_comments() {
        while (at_ < source_.size()) {
            if (std::isspace(static_cast<unsigned char>(source_[at_])) != 0) {
                advance();
            } else if (source_.substr(at_, 2) == "//") {
                while (at_ < source_.size() && source_[at_] != '\n') advance();
            } else if (source_.substr(at_, 2) == "/*") {
                at_ += 2;
                while (at_ < source_.size() && source_.substr(at_, 2) != "*/") advance();
                // An unclosed comment runs to the end of the source; the minimum keeps at_ from
                // passing it, which substr would answer by throwing.
                at_ = std::min(at_ + 2, source_.size());
            } else {
                return true;
            }
        }
        return false;
    }

    template <class Predicate>
    std::string take_while(Predicate keep) {
        const std::size_t start = at_;
        while (at_ < source_.size() && keep(source_[at_])) ++at_;
        return std::string(source_.substr(start, at_ - start));
    }

    // Digits, digit separators, suffixes, and the sign of an exponent.
    std::string take_number() {
        const std::size_t start = at_;
        while (at_ < source_.size()) {
            const char c = source_[at_];
            const char before = at_ > start ? source_[at_ - 1] : '\0';
            // A sign belongs to the number only right after an exponent letter: "1e-5" is one
            // token, but "1-5" ends at the minus because the character before it is a digit.
            // Accepting the apostrophe keeps 1'000 whole instead of opening a character literal.
            const bool exponent_sign =
                (c == '+' || c == '-') && std::string_view("eEpP").find(before) != std::string_view::npos;
            if (!is_word_char(c) && c != '.' && c != '\'' && !exponent_sign) break;
            ++at_;
        }
        return std::string(source_.substr(start, at_ - start));
    }

    static bool is_string_prefix(std::string_view word) {
        constexpr std::array prefixes{"R", "u8", "u", "U", "L", "u8R", "uR", "UR", "LR"};
        return std::find(prefixes.begin(), prefixes.end(), word) != prefixes.end();
    }

    std::string string_after_prefix(std::string_view prefix) {
        if (prefix.ends_with('R')) return raw_string();
        return quoted('"');
    }

    // R"delimiter( ... )delimiter", taken as it stands.
    std::string raw_string() {
        ++at_;
        const std::size_t open = source_.find('(', at_);
        if (open == std::string_view::npos) return end_of_source();
        // at_ is now just past the quote, so the delimiter is what lies between it and the
        // parenthesis: for R"x(a)x" the closing text is )x" and the result is a. With an empty
        // delimiter the closing text is )" alone.
        const std::string closing = ")" + std::string(source_.substr(at_, open - at_)) + "\"";
        const std::size_t close = source_.find(closing, open);
        if (close == std::string_view::npos) return end_of_source();
        std::string text(source_.substr(open + 1, close - open - 1));
        while (at_ < close + closing.size()) advance();
        return text;
    }

    std::string end_of_source() {
        while (at_ < source_.size()) advance();
        return {};
    }

    void skip_quoted(char quote) { (void)quoted(quote); }

    // A literal from its opening quote to its closing one, escapes resolved.
    std::string quoted(char quote) {
        std::string text;
        ++at_;
        // Stops at a bare newline without consuming it, so an unclosed quote spoils no more than
        // its own line and the newline is still counted by the next skip.
        while (at_ < source_.size() && source_[at_] != quote && source_[at_] != '\n') {
            if (source_[at_] == '\\' && at_ + 1 < source_.size()) {
                text += escaped(source_[at_ + 1]);
                at_ += 2;
            } else {
                text += source_[at_++];
            }
        }
        if (at_ < source_.size() && source_[at_] == quote) ++at_;
        return text;
    }

    static std::string escaped(char c) {
        switch (c) {
            case 'n': return "\n";
            case 't': return "\t";
            case 'r': return "\r";
            case '0': return std::string(1, '\0');
            case '\\': return "\\";
            case '"': return "\"";
            case '\'': return "'";
            case '?': return "?";
            default: return std::string("\\") + c;  // kept as written: never part of a log text here
        }
    }

    std::string_view source_;
    std::size_t at_ = 0;
    int line_ = 1;
};

using Tokens = std::vector<Token>;
using Argument = std::vector<const Token*>;

bool is_symbol(const Token& token, std::string_view text) {
    return token.kind == Token::Kind::Symbol && token.text == text;
}

// The arguments of the call whose "(" is at `open`, split at the commas outside brackets.
std::vector<Argument> call_arguments(const Tokens& tokens, std::size_t open) {
    // Starts with one empty argument, so a call without arguments yields a list of size one, not
    // zero. The arguments hold pointers into `tokens`, which must stay alive and unchanged while
    // they are used.
    std::vector<Argument> arguments(1);
    int depth = 0;
    for (std::size_t k = open + 1; k < tokens.size(); ++k) {
        const Token& token = tokens[k];
        // Only symbols may change the depth: a string literal whose text is "(" or empty would
        // otherwise pass the bracket searches below.
        const bool symbol = token.kind == Token::Kind::Symbol;
        if (symbol && std::string_view("([{").find(token.text) != std::string_view::npos) {
            ++depth;
        } else if (symbol && std::string_view(")]}").find(token.text) != std::string_view::npos) {
            // A closing bracket at depth 0 is the call's own, which ends the list. For pick(a, b),
            // "t" the depth is 1 at the first comma, so only the second one splits. Without a
            // closing bracket the arguments run to the last token.
            if (depth-- == 0) break;
        } else if (depth == 0 && is_symbol(token, ",")) {
            arguments.emplace_back();
            continue;
        }
        arguments.back().push_back(&token);
    }
    return arguments;
}

// The argument's text when it is string literals alone.
std::optional<std::string> literal_text(const Argument& argument) {
    // Without this test an empty argument would count as a known, empty format.
    if (argument.empty()) return std::nullopt;
    std::string text;
    for (const Token* token : argument) {
        if (token->kind != Token::Kind::String) return std::nullopt;
        text += token->text;
    }
    return text;
}

std::optional<LogLevel> level_in(const Argument& argument) {
    for (const Token* token : argument) {
        if (token->kind != Token::Kind::Word) continue;
        if (token->text == "Warn") return LogLevel::Warn;
        if (token->text == "Error") return LogLevel::Error;
    }
    return std::nullopt;
}

// For a call `logging::NAME(` at `start`, its level and the index of its format argument.
struct CallShape {
    LogLevel level;
    std::size_t format_argument;
};

std::optional<CallShape> shape_of(std::string_view name, const std::vector<Argument>& arguments) {
    // The format follows the target, so its index is 1 here; log takes the level in front of both,
    // which makes it 2.
    if (name == "warn") return CallShape{LogLevel::Warn, 1};
    if (name == "error") return CallShape{LogLevel::Error, 1};
    if (name == "log" && !arguments.empty()) {
        // A log call whose first argument names neither Warn nor Error, such as Level::Info, gets
        // no shape and is left out by the caller.
        if (auto level = level_in(arguments.front())) return CallShape{*level, 2};
    }
    return std::nullopt;
}

}  // namespace

std::vector<LogCall> find_log_calls(std::string_view source, std::string_view file) {
    const Tokens tokens = Lexer(source).tokens();
    std::vector<LogCall> calls;
    // Adding 3 to k, rather than subtracting it from the size, keeps the unsigned comparison right
    // for fewer than four tokens. After a match k still moves on by one, so a logging call nested
    // in another's arguments is found too.
    for (std::size_t k = 0; k + 3 < tokens.size(); ++k) {
        if (tokens[k].kind != Token::Kind::Word || tokens[k].text != "logging" || !is_symbol(tokens[k + 1], "::") ||
            tokens[k + 2].kind != Token::Kind::Word || !is_symbol(tokens[k + 3], "(")) {
            continue;
        }
        const std::vector<Argument> arguments = call_arguments(tokens, k + 3);
        const auto shape = shape_of(tokens[k + 2].text, arguments);
        if (!shape) continue;
        LogCall call{std::string(file), tokens[k + 2].line, shape->level, std::nullopt};
        // A call with too few arguments is still reported, with no format, so the caller sees it
        // instead of losing it.
        if (shape->format_argument < arguments.size()) call.format = literal_text(arguments[shape->format_argument]);
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<std::string> string_literals(std::string_view source) {
    std::vector<std::string> literals;
    bool joining = false;
    for (const Token& token : Lexer(source).tokens()) {
        const bool is_string = token.kind == Token::Kind::String;
        if (is_string && joining) {
            literals.back() += token.text;
        } else if (is_string) {
            literals.push_back(token.text);
        }
        // Any other token between two literals ends the join: "a" "b" gives ab, while "a", "b"
        // gives two entries. Comments do not end it, since the lexer yields no token for them.
        joining = is_string;
    }
    return literals;
}

std::vector<std::string> literal_pieces(std::string_view format) {
    std::vector<std::string> pieces(1);
    for (std::size_t k = 0; k < format.size(); ++k) {
        const char c = format[k];
        // Doubled braces are tested before fields, so "{{b}}" adds {b} to the current piece. The
        // extra step skips the second brace, which would otherwise be read again.
        if ((c == '{' || c == '}') && k + 1 < format.size() && format[k + 1] == c) {
            pieces.back() += c;
            ++k;
        } else if (c == '{') {
            // A field may hold nested fields ("{:>{}}"): it ends at its own closing brace.
            int depth = 0;
            // Starts on the field's own opening brace. For "{:>{}}x" the depth goes 1, 2, 1, 0 and
            // the loop stops at the last brace, so the outer loop goes on with x. An unclosed
            // field swallows the rest of the format.
            for (; k < format.size(); ++k) {
                if (format[k] == '{') ++depth;
                if (format[k] == '}' && --depth == 0) break;
            }
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    std::erase_if(pieces, [](const std::string& piece) { return piece.empty(); });
    return pieces;
}

bool has_words(std::string_view format) {
    const auto is_letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    // Looks at the pieces and not the raw format, so letters inside a field, as in "{name}", do
    // not count as words.
    const std::vector<std::string> pieces = literal_pieces(format);
    return std::any_of(pieces.begin(), pieces.end(),
                       [&](const std::string& piece) { return std::any_of(piece.begin(), piece.end(), is_letter); });
}

bool mentions(std::string_view document, std::string_view format) {
    const std::vector<std::string> pieces = literal_pieces(format);
    std::size_t line_start = 0;
    // A format without pieces, such as "{}{}", matches the first line of any document, even an
    // empty one, so has_words should be asked first. The last line ends at the document's size,
    // which puts the next start past it and ends the loop.
    while (line_start <= document.size()) {
        const std::size_t line_end = std::min(document.find('\n', line_start), document.size());
        const std::string_view line = document.substr(line_start, line_end - line_start);
        std::size_t from = 0;
        const bool all_in_order = std::all_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
            const std::size_t found = line.find(piece, from);
            if (found == std::string_view::npos) return false;
            // Continues after the match, so pieces cannot overlap. Taking the leftmost match
            // leaves the most text for the pieces that follow, so no other position needs trying.
            from = found + piece.size();
            return true;
        });
        if (all_in_order) return true;
        line_start = line_end + 1;
    }
    return false;
}

std::string_view level_name(LogLevel level) { return level == LogLevel::Warn ? "WARN" : "ERROR"; }

}  // namespace guide_check
