#pragma once
// The home page's check of the recovery phrase typed so far, by the library's BIP-39 rules.

#include "veltrane/json_text.hpp"

#include <cstddef>
#include <string_view>

namespace brisklore {

// The longest text taken for a phrase; anything longer is refused unread.
inline constexpr std::size_t longest_phrase_text = 1024;

// {"valid", "problem", "words", "marks", "unfinished"} for the words of `text`:
// - "problem": null when valid, else what is first wrong, in the page's words;
// - "words": how many words the text holds;
// - "marks": "known", "start" or "unknown" for each word, "start" only for the word at 1-based
//   position `typing` (0: none) while it is still the start of a list word;
// - "unfinished": true when nothing is wrong yet but words are missing or being typed.
// The answer holds no word of the text.
veltrane::Json recovery_phrase_check(std::string_view text, std::size_t typing = 0);

}  // namespace brisklore
