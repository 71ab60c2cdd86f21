#pragma once
// BIP-39 mnemonics with the English word list.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::bip39 {

// The 2048 words, in list order.
const std::array<std::string_view, 2048>& english_words();

// Twelve words from 128 bits of secure randomness, lower case, single blanks.
std::string generate_mnemonic();

// The mnemonic of the given entropy (16, 20, 24, 28 or 32 bytes). Throws std::invalid_argument.
std::string mnemonic_from_entropy(std::string_view entropy);

// Lower case, words separated by single blanks, outer white space removed.
std::string normalize(std::string_view mnemonic);

// What a word of a mnemonic is: in the list, the start of list words only, or neither.
enum class Word { known, start, unknown };

// What is first wrong with a mnemonic: a word not in the list, then the number of words (12,
// 15, 18, 21 or 24), then the checksum.
enum class Fault { none, unknown_word, word_count, checksum };

struct Check {
    Fault fault = Fault::none;
    std::vector<Word> words;           // each word of the text, in order
    std::size_t first_unknown = 0;     // 1-based position of the first word not in the list; 0 for none
};

// Checks the words and the checksum of a mnemonic, case and white space aside. Leaves no copy
// of the words or their bits behind.
Check check(std::string_view mnemonic);

// Every word in the list and the checksum right (after normalising).
bool is_valid(std::string_view mnemonic);

// The 64-byte seed: PBKDF2-HMAC-SHA512, 2048 rounds, salt "mnemonic" + passphrase.
// Throws std::invalid_argument for a mnemonic that is not valid.
std::string to_seed(std::string_view mnemonic, std::string_view passphrase = "");

}  // namespace veltrane::bip39
