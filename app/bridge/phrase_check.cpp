/*
 * Checks a typed recovery phrase with the library's BIP-39 word check and builds the page's
 * answer. Each word is marked known, start or unknown. The problem reported is the first that
 * applies, in this order: an unknown word, too many words, no words, fewer than twelve known
 * words, then the library's fault for the phrase.
 */
#include "app/bridge/phrase_check.hpp"

#include "veltrane/crypto/bip39.hpp"

#include <algorithm>
#include <string>

namespace brisklore {
namespace {

namespace bip39 = veltrane::bip39;

// A cell's phrase is always twelve words, though the library takes longer ones.
constexpr std::size_t phrase_words = 12;

const char* mark_name(bip39::Word word) {
    switch (word) {
        case bip39::Word::known: return "known";
        case bip39::Word::start: return "start";
        case bip39::Word::unknown: break;
    }
    return "unknown";
}

// "valid" needs both no problem and not unfinished, so "3 of 12 words" is a problem that is still
// not invalid.
veltrane::Json answer(const char* problem, std::size_t words, veltrane::Json marks, bool unfinished) {
    return {{"valid", problem == nullptr && !unfinished},
            {"problem", problem ? veltrane::Json(problem) : veltrane::Json(nullptr)},
            {"words", words},
            {"marks", std::move(marks)},
            {"unfinished", unfinished}};
}

}  // namespace

veltrane::Json recovery_phrase_check(std::string_view text, std::size_t typing) {
    // The length limit is checked before the library sees the text, and the answer reports 0
    // words.
    if (text.size() > longest_phrase_text) {
        return answer("This text is too long to be a recovery phrase.", 0, veltrane::Json::array(), false);
    }
    bip39::Check check = bip39::check(text);
    const std::size_t count = check.words.size();
    // The word being typed is not wrong while more letters can still make it a list word.
    if (typing == 0 || typing > count || check.words[typing - 1] != bip39::Word::start) typing = 0;
    std::size_t first_unknown = 0;
    veltrane::Json marks = veltrane::Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        bip39::Word& word = check.words[i];
        // A start word that is not being typed is treated as unknown, so a word left half-typed is
        // reported as wrong.
        if (word == bip39::Word::start && i + 1 != typing) word = bip39::Word::unknown;
        // first_unknown is 1-based, so 0 means every word was found.
        if (word == bip39::Word::unknown && first_unknown == 0) first_unknown = i + 1;
        marks.push_back(mark_name(word));
    }
    if (first_unknown != 0) {
        const std::string problem = "Word " + std::to_string(first_unknown) + " is not in the English word list.";
        return answer(problem.c_str(), count, std::move(marks), false);
    }
    // Checked after unknown words, so a misspelling is reported before a count of 13.
    if (count > phrase_words) {
        const std::string problem = std::to_string(count) + " words are too many: a recovery phrase has 12.";
        return answer(problem.c_str(), count, std::move(marks), false);
    }
    if (count == 0) return answer("Type or paste your 12 words.", 0, std::move(marks), true);
    const auto known = static_cast<std::size_t>(std::count(check.words.begin(), check.words.end(), bip39::Word::known));
    // With no unknown word and at most twelve words, fewer than twelve known means words are
    // missing or one is still being typed; eleven known plus one being typed gives "11 of 12
    // words", unfinished.
    if (known < phrase_words) {
        const std::string problem = std::to_string(known) + " of 12 words";
        return answer(problem.c_str(), count, std::move(marks), true);
    }
    // The library's fault counts only once exactly twelve known words stand.
    if (check.fault != bip39::Fault::none) {
        return answer("These words are not a valid recovery phrase. Check their order and spelling.", count,
                      std::move(marks), false);
    }
    return answer(nullptr, count, std::move(marks), false);
}

}  // namespace brisklore
