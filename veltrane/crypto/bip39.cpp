/*
 * Turns entropy into a mnemonic by appending the first n/32 bits of its SHA-256 digest and reading
 * the whole bit string in 11-bit groups, each an index into the 2048-word list. check runs the
 * other way: it looks each word up by binary search in the list, rebuilds the bit string and
 * compares the trailing checksum bits with a fresh digest of the leading entropy bits. to_seed
 * accepts only a text that check passes, then normalises it and stretches it with PBKDF2. The
 * lowered word, the bits, the entropy and the digests are kept in fixed buffers that are wiped
 * with OPENSSL_cleanse before returning.
 */
#include "veltrane/crypto/bip39.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

namespace veltrane::bip39 {
namespace {

constexpr std::array<std::string_view, 2048> words = {
#include "bip39_english.inc"
};

// Calls `f` with each word of `text`, a run of anything but white space.
template <class F>
void for_each_word(std::string_view text, F&& f) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        // Leading and trailing white space yield empty runs, which are skipped, so " a  b " gives
        // "a" then "b".
        if (i > start) f(text.substr(start, i - start));
    }
}

struct Lookup {
    int index = -1;      // in the list, or -1
    bool start = false;  // not in the list, but the start of a word that is
};

// Looks a word up case aside, lower-cased in a buffer that is wiped again.
Lookup look_up(std::string_view word) {
    constexpr std::size_t longest = 8;  // the longest word of the English list
    Lookup found;
    // A word longer than any list word can be neither a list word nor the start of one; returning
    // here also keeps the copy inside the buffer.
    if (word.size() > longest) return found;
    char buffer[longest];
    for (std::size_t i = 0; i < word.size(); ++i) buffer[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
    const std::string_view lower(buffer, word.size());
    // The binary search holds only while the word list is in sorted order.
    const auto it = std::lower_bound(words.begin(), words.end(), lower);
    if (it != words.end() && *it == lower) {
        found.index = static_cast<int>(it - words.begin());
    } else {
        // In sorted order every word that begins with `lower` comes at or after it, so if any
        // exists, the first one is the one lower_bound lands on.
        found.start = it != words.end() && it->starts_with(lower);
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    return found;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!current.empty()) out.push_back(std::move(current)), current.clear();
        } else {
            current += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Bits are counted from the most significant bit of byte 0: i = 9 reads byte 1, shifted right by
// 6.
bool bit_at(const unsigned char* bytes, std::size_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

const std::array<std::string_view, 2048>& english_words() { return words; }

std::string mnemonic_from_entropy(std::string_view entropy) {
    const std::size_t n = entropy.size();
    if (n < 16 || n > 32 || n % 4 != 0) throw std::invalid_argument("entropy must be 16, 20, 24, 28 or 32 bytes");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(entropy.data()), n, digest);

    const auto* data = reinterpret_cast<const unsigned char*>(entropy.data());
    const std::size_t entropy_bits = n * 8;
    // The checksum is one bit per 32 bits of entropy: 16 bytes give 128 + 4 = 132 bits, twelve
    // words; 32 bytes give 256 + 8 = 264 bits, 24 words.
    const std::size_t total_bits = entropy_bits + entropy_bits / 32;
    std::string out;
    for (std::size_t w = 0; w < total_bits / 11; ++w) {
        unsigned index = 0;
        for (std::size_t b = w * 11; b < w * 11 + 11; ++b) {
            // Bits past the entropy are taken from the start of its digest.
            const bool bit = b < entropy_bits ? bit_at(data, b) : bit_at(digest, b - entropy_bits);
            index = (index << 1) | (bit ? 1u : 0u);
        }
        if (!out.empty()) out += ' ';
        out += words[index];
    }
    return out;
}

std::string generate_mnemonic() {
    unsigned char entropy[16];
    if (RAND_bytes(entropy, sizeof entropy) != 1) throw std::runtime_error("secure random source failed");
    std::string mnemonic = mnemonic_from_entropy(std::string_view(reinterpret_cast<char*>(entropy), sizeof entropy));
    OPENSSL_cleanse(entropy, sizeof entropy);
    return mnemonic;
}

std::string normalize(std::string_view mnemonic) {
    std::string out;
    for (const auto& w : split_words(mnemonic)) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

Check check(std::string_view mnemonic) {
    constexpr std::size_t most_words = 24;
    Check result;
    // One byte per bit, for up to 24 words of 11 bits; `entropy` holds the 32 bytes that 24 words
    // carry.
    std::array<unsigned char, most_words * 11> bits{};
    std::array<unsigned char, most_words * 11 / 33 * 4> entropy{};
    for_each_word(mnemonic, [&](std::string_view word) {
        const Lookup found = look_up(word);
        const std::size_t position = result.words.size();
        result.words.push_back(found.index >= 0 ? Word::known : found.start ? Word::start : Word::unknown);
        if (found.index < 0 && result.first_unknown == 0) result.first_unknown = position + 1;
        // Words past the 24th are still counted and classed, but their bits are not stored; the
        // word count then rejects the text.
        if (found.index >= 0 && position < most_words) {
            // The index is stored most significant bit first: index 5 becomes 00000000101.
            for (int b = 10; b >= 0; --b) bits[position * 11 + 10 - b] = (found.index >> b) & 1;
        }
    });
    const std::size_t count = result.words.size();
    if (result.first_unknown != 0) {
        result.fault = Fault::unknown_word;
    } else if (count < 12 || count > most_words || count % 3 != 0) {
        result.fault = Fault::word_count;
    } else {
        // For 12 words, 132 bits split into 4 checksum bits and 128 entropy bits, that is 16
        // bytes.
        const std::size_t checksum_bits = count * 11 / 33;
        const std::size_t entropy_bits = count * 11 - checksum_bits;
        for (std::size_t i = 0; i < entropy_bits; ++i) entropy[i / 8] |= bits[i] << (7 - i % 8);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(entropy.data(), entropy_bits / 8, digest);
        for (std::size_t i = 0; i < checksum_bits; ++i) {
            if (bits[entropy_bits + i] != bit_at(digest, i)) result.fault = Fault::checksum;
        }
        OPENSSL_cleanse(digest, sizeof digest);
    }
    OPENSSL_cleanse(bits.data(), bits.size());
    OPENSSL_cleanse(entropy.data(), entropy.size());
    return result;
}

bool is_valid(std::string_view mnemonic) { return check(mnemonic).fault == Fault::none; }

std::string to_seed(std::string_view mnemonic, std::string_view passphrase) {
    // Validity is checked on the raw text, since check ignores case and white space; the
    // normalised text is then the PBKDF2 password, while the passphrase goes into the salt
    // unchanged.
    if (!is_valid(mnemonic)) throw std::invalid_argument("invalid mnemonic");
    const std::string normalized = normalize(mnemonic);
    const std::string salt = "mnemonic" + std::string(passphrase);
    std::string seed(64, '\0');
    if (PKCS5_PBKDF2_HMAC(normalized.data(), static_cast<int>(normalized.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 2048,
                          EVP_sha512(), static_cast<int>(seed.size()), reinterpret_cast<unsigned char*>(seed.data())) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return seed;
}

}  // namespace veltrane::bip39
