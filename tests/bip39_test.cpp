/*
 * Checks the mnemonic module against fixed data and round trips. The bundled English word list
 * must hash to a known SHA-256 digest. Each JSON reference vector must go from entropy to words to
 * seed. Malformed phrases must be refused by is_valid, by to_seed and by the detailed check
 * report. Further cases cover case and whitespace normalisation and fresh generation, and the
 * helpers turn bytes into lowercase hex and back so digests and seeds compare as text.
 */
#include "veltrane/crypto/bip39.hpp"

#include "tests/support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace veltrane {
namespace {

// Reads the whole file through its stream buffer in binary mode, so the digest below covers the
// bytes as stored, line endings included.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Two lowercase digits per byte, high nibble first: 0xA5 gives c >> 4 = 10, so 'a', and c & 15
    // = 5, so '5'.
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

std::string unhex(std::string_view text) {
    std::string out;
    // Takes two characters at a time as one base-16 byte, so "a5" becomes 0xA5; the condition i +
    // 1 < size drops a lone trailing digit, and empty text gives an empty result.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

TEST(Bip39Test, WordListIsTheStandardEnglishList) {
    const std::string text = read((testing::source_dir() / "veltrane/data/bip39_english.txt").string());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Any change to a word, to the word order or to the whitespace between words changes this
    // digest.
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)),
              "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
    EXPECT_EQ(bip39::english_words().front(), "abandon");
    EXPECT_EQ(bip39::english_words().back(), "zoo");
}

TEST(Bip39Test, ReferenceVectorsFromEntropyToWordsToSeed) {
    const auto vectors = nlohmann::json::parse(read((testing::source_dir() / "tests/data/bip39-english-vectors.json").string()));
    // Stops an empty or cut-short vectors file from letting the loop below pass without checking
    // anything.
    ASSERT_GE(vectors["english"].size(), 24u);
    for (const auto& v : vectors["english"]) {
        // Each vector holds the entropy in hex, the mnemonic with single spaces, and the seed in
        // hex.
        const std::string entropy = v[0], words = v[1], seed = v[2];
        EXPECT_EQ(bip39::mnemonic_from_entropy(unhex(entropy)), words);
        EXPECT_TRUE(bip39::is_valid(words)) << words;
        // The vectors' seeds were derived with this passphrase, so the default one would not match
        // them.
        EXPECT_EQ(hex(bip39::to_seed(words, "TREZOR")), seed) << words;
    }
}

TEST(Bip39Test, RefusesWrongChecksumUnknownWordsAndWrongCounts) {
    const char* bad[] = {
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",  // checksum
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abou",     // not a word
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",            // 11 words
        "",
    };
    for (const char* m : bad) {
        EXPECT_FALSE(bip39::is_valid(m)) << m;
        // With no passphrase given, to_seed must still validate the phrase and throw rather than
        // derive a seed.
        EXPECT_THROW(bip39::to_seed(m), std::invalid_argument);
    }
}

// The reference mnemonics with the lowest bit of their last word flipped: a checksum bit, so
// the entropy stays and the checksum cannot match.
std::string with_last_bit_flipped(const std::string& mnemonic) {
    // For a one-word phrase rfind gives npos, and npos + 1 wraps to 0, so the whole phrase is
    // taken as the last word.
    const std::size_t last = mnemonic.rfind(' ') + 1;
    const auto& list = bip39::english_words();
    const auto at = std::find(list.begin(), list.end(), mnemonic.substr(last));
    // XOR with 1 swaps the word for its neighbour in the list, e.g. index 6 for 7, so only the
    // lowest bit of the last 11-bit group changes.
    return mnemonic.substr(0, last) + std::string(list[static_cast<std::size_t>(at - list.begin()) ^ 1]);
}

TEST(Bip39Test, CheckSaysWhatIsFirstWrongAndWhatEachWordIs) {
    using bip39::Fault;
    using bip39::Word;
    const std::string twelve = "legal winner thank year wave sausage worth useful legal winner thank yellow";
    struct Case {
        std::string mnemonic;
        Fault fault;
        // The 1-based position of the first word that is not a full list word, counting "start"
        // words (prefixes of a list word); 0 when every word is known.
        std::size_t first_unknown;
        std::vector<Word> words;
    };
    const Word k = Word::known;
    const std::vector<Case> cases = {
        {"", Fault::word_count, 0, {}},
        {" \t\n ", Fault::word_count, 0, {}},
        {"legal winner", Fault::word_count, 0, {k, k}},
        {"legal lega zzz winnerx", Fault::unknown_word, 2, {k, Word::start, Word::unknown, Word::unknown}},
        {"LEGAL Winn", Fault::unknown_word, 2, {k, Word::start}},
        {"abandonment", Fault::unknown_word, 1, {Word::unknown}},  // longer than any list word
        {twelve, Fault::none, 0, std::vector<Word>(12, k)},
        {"  LEGAL winner\tthank year wave sausage worth useful legal Winner thank yellow\n", Fault::none, 0, std::vector<Word>(12, k)},
        {twelve + " legal", Fault::word_count, 0, std::vector<Word>(13, k)},
        {"legal winner thank year wave sausage worth useful legal winner thank thank", Fault::checksum, 0, std::vector<Word>(12, k)},
        // An unknown word is named before a wrong count.
        {twelve + " xyz", Fault::unknown_word, 13, {k, k, k, k, k, k, k, k, k, k, k, k, Word::unknown}},
    };
    for (const Case& c : cases) {
        const bip39::Check check = bip39::check(c.mnemonic);
        EXPECT_EQ(check.fault, c.fault) << c.mnemonic;
        EXPECT_EQ(check.first_unknown, c.first_unknown) << c.mnemonic;
        EXPECT_EQ(check.words, c.words) << c.mnemonic;
        // is_valid must agree with check exactly: it is true only for Fault::none.
        EXPECT_EQ(bip39::is_valid(c.mnemonic), c.fault == Fault::none) << c.mnemonic;
    }

    const auto vectors = nlohmann::json::parse(read((testing::source_dir() / "tests/data/bip39-english-vectors.json").string()));
    for (const auto& v : vectors["english"]) {
        const std::string words = v[1];
        const bip39::Check check = bip39::check(words);
        EXPECT_EQ(check.fault, Fault::none) << words;
        // The vectors separate words by single spaces, so the word count is the space count plus
        // one.
        EXPECT_EQ(check.words.size(), static_cast<std::size_t>(std::count(words.begin(), words.end(), ' ') + 1));
        // The flipped word is still a list word, so the result must be a checksum fault rather
        // than an unknown word.
        EXPECT_EQ(bip39::check(with_last_bit_flipped(words)).fault, Fault::checksum) << words;
    }
}

TEST(Bip39Test, NormalisesCaseAndWhiteSpaceBeforeValidatingAndSeeding) {
    const std::string canonical = "legal winner thank year wave sausage worth useful legal winner thank yellow";
    const std::string messy = "  LEGAL winner\tthank  year wave sausage worth useful legal Winner thank yellow\n";
    // Normalising trims both ends, turns each run of spaces, tabs and newlines into one space, and
    // lowercases the words.
    EXPECT_EQ(bip39::normalize(messy), canonical);
    EXPECT_TRUE(bip39::is_valid(messy));
    // The seed is derived from the normalised phrase, so both spellings give the same bytes.
    EXPECT_EQ(bip39::to_seed(messy), bip39::to_seed(canonical));
}

TEST(Bip39Test, GeneratesFreshValidTwelveWordMnemonics) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string m = bip39::generate_mnemonic();
        EXPECT_TRUE(bip39::is_valid(m)) << m;
        EXPECT_EQ(std::count(m.begin(), m.end(), ' '), 11);
        // Eleven single spaces mean twelve words, and generated phrases are already in normal
        // form.
        EXPECT_EQ(bip39::normalize(m), m);
        seen.insert(m);
    }
    // All 20 must differ; a repeat would show that the entropy is not fresh on each call.
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace veltrane
