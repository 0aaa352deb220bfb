// What every fuzz target checks beyond "no crash": a broken property stops the run with a message
// and abort(), so any engine keeps the input as a finding and the replay driver fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jsonread/decode_error.hpp"

namespace fuzz {

// Stops the run when `holds` is false, naming the property and showing the evidence.
void require(bool holds, std::string_view property, std::string_view evidence = {});

// A reading failure of a text must name a place inside that text: a line between 1 and the
// number of lines, and a column between 0 and the length in bytes of that line.
void require_position_inside(const jsonread::DecodeError& failure, std::string_view text);

// Where a secret value sits in an input: its bytes are [offset, offset + length).
struct SecretSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// True for values the harness can overwrite without changing how the input reads: only letters,
// digits and "+/=._-" (base64 and token alphabets), at least 4 bytes.
bool overwritable_secret(std::string_view value);

// The input with every letter and digit of the secrets changed to another of its kind.
std::string with_secrets_replaced(std::string_view input, const std::vector<SecretSpan>& secrets);

// The secrets that show in `output` but not in `output_of_replaced` (what the same code made of
// the input with the secrets overwritten): those are the ones the output depends on.
std::vector<std::string> leaked_secrets(std::string_view input, const std::vector<SecretSpan>& secrets,
                                        std::string_view output, std::string_view output_of_replaced);

bool shows_any(std::string_view input, const std::vector<SecretSpan>& secrets, std::string_view output);

// No text that `render` makes of the input may depend on a secret of it. A secret value also spelt
// elsewhere in the input shows in both renderings and is no leak; only when the output shows a
// secret at all is the input rendered a second time.
template <class Render>
void require_no_secret(std::string_view input, const std::vector<SecretSpan>& secrets, Render render) {
    if (secrets.empty()) return;
    const std::string output = render(input);
    if (!shows_any(input, secrets, output)) return;
    const std::string replaced = with_secrets_replaced(input, secrets);
    const std::string output_of_replaced = render(std::string_view(replaced));
    const auto leaked = leaked_secrets(input, secrets, output, output_of_replaced);
    require(leaked.empty(), "no secret value appears in an error text or log line",
            leaked.empty() ? std::string_view{} : std::string_view(output));
}

}  // namespace fuzz
