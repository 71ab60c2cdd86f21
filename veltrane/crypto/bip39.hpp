#pragma once
// BIP-39 mnemonics with the English word list.

#include <array>
#include <string>
#include <string_view>

namespace veltrane::bip39 {

// The 2048 words, in list order.
const std::array<std::string_view, 2048>& english_words();

// Twelve words from 128 bits of secure randomness, lower case, single blanks.
std::string generate_mnemonic();

// The mnemonic of the given entropy (16, 20, 24, 28 or 32 bytes). Throws std::invalid_argument.
std::string mnemonic_from_entropy(std::string_view entropy);

// Lower case, words separated by single blanks, outer white space removed.
std::string normalize(std::string_view mnemonic);

// Every word in the list and the checksum right (after normalising).
bool is_valid(std::string_view mnemonic);

// The 64-byte seed: PBKDF2-HMAC-SHA512, 2048 rounds, salt "mnemonic" + passphrase.
// Throws std::invalid_argument for a mnemonic that is not valid.
std::string to_seed(std::string_view mnemonic, std::string_view passphrase = "");

}  // namespace veltrane::bip39
