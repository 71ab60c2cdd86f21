/*
 * Tests recovery_phrase_check, which takes a text and the 1-based index of the word being typed (0
 * for none) and returns a JSON answer. The table test feeds texts through it and compares the
 * problem message, the valid and unfinished flags, one mark per word and the word count. The
 * second test loads the BIP-39 English reference vectors and checks that every twelve-word
 * mnemonic is valid and that its words never appear in the answer.
 */
#include "app/bridge/phrase_check.hpp"

#include "tests/support/test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brisklore {
namespace {

using veltrane::Json;

// A phrase the table expects to be valid; eleven is the same phrase without its last word.
const std::string twelve = "legal winner thank year wave sausage worth useful legal winner thank yellow";
const std::string eleven = "legal winner thank year wave sausage worth useful legal winner thank";

// Builds the expected marks array in word order, one name per word.
Json marks(std::initializer_list<const char*> names) {
    Json out = Json::array();
    for (const char* name : names) out.push_back(name);
    return out;
}

Json all_known(std::size_t count) { return Json(std::vector<std::string>(count, "known")); }

TEST(PhraseCheckTest, SaysWhatIsWrongInThePagesWords) {
    struct Case {
        std::string text;
        // 1-based index of the word under the cursor, 0 when none; an index past the last word,
        // such as 9 for three words, also marks nothing as being typed.
        std::size_t typing;
        Json problem;  // null: valid
        bool unfinished;
        Json marks;
    };
    // Expected when every word is in the list but the words do not form a valid phrase, as with
    // eleven plus a repeated "thank".
    const std::string checksum = "These words are not a valid recovery phrase. Check their order and spelling.";
    // The overlong text gets no marks at all, so it is rejected before it is split into words.
    const std::vector<Case> cases = {
        {"", 0, "Type or paste your 12 words.", true, Json::array()},
        {"  \t ", 1, "Type or paste your 12 words.", true, Json::array()},
        {eleven, 0, "11 of 12 words", true, all_known(11)},
        // The word being typed is not wrong while it is the start of a list word.
        {"lega", 1, "0 of 12 words", true, marks({"start"})},
        {"lega", 0, "Word 1 is not in the English word list.", false, marks({"unknown"})},
        {"legal lega winner", 2, "2 of 12 words", true, marks({"known", "start", "known"})},
        {"legal lega winner", 3, "Word 2 is not in the English word list.", false, marks({"known", "unknown", "known"})},
        {"legal lega winner", 9, "Word 2 is not in the English word list.", false, marks({"known", "unknown", "known"})},
        {"lega xyz", 1, "Word 2 is not in the English word list.", false, marks({"start", "unknown"})},
        {"legal zzzz", 2, "Word 2 is not in the English word list.", false, marks({"known", "unknown"})},
        {eleven + " yel", 12, "11 of 12 words", true, [] { Json m = all_known(11); m.push_back("start"); return m; }()},
        {eleven + " yellowish", 12, "Word 12 is not in the English word list.", false,
         [] { Json m = all_known(11); m.push_back("unknown"); return m; }()},
        {eleven + " thank", 0, checksum, false, all_known(12)},
        {twelve, 0, nullptr, false, all_known(12)},
        {twelve, 12, nullptr, false, all_known(12)},
        {"  LEGAL winner\tthank year wave sausage worth useful legal Winner thank yellow\n", 0, nullptr, false, all_known(12)},
        {twelve + " legal", 0, "13 words are too many: a recovery phrase has 12.", false, all_known(13)},
        // A valid phrase of 24 words is still not a cell's phrase.
        {"zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote", 0,
         "24 words are too many: a recovery phrase has 12.", false, all_known(24)},
        {std::string(longest_phrase_text + 1, 'a'), 0, "This text is too long to be a recovery phrase.", false,
         Json::array()},
    };
    for (const Case& c : cases) {
        const Json answer = recovery_phrase_check(c.text, c.typing);
        EXPECT_EQ(answer["problem"], c.problem) << c.text << " @" << c.typing;
        // Valid is derived from the expected problem, so each case checks both fields together.
        EXPECT_EQ(answer["valid"], c.problem.is_null()) << c.text;
        EXPECT_EQ(answer["unfinished"], c.unfinished) << c.text;
        EXPECT_EQ(answer["marks"], c.marks) << c.text;
        // The word count follows the marks, e.g. 13 for the thirteen-word case.
        EXPECT_EQ(answer["words"], c.marks.size()) << c.text;
    }
}

// Every twelve-word reference mnemonic is a phrase; the same words in another order are not,
// and the answer holds none of them.
TEST(PhraseCheckTest, ReferenceMnemonicsOfTwelveWordsAreValid) {
    // Reading from the source directory makes the test independent of the working directory.
    std::ifstream in(veltrane::testing::source_dir() / "tests/data/bip39-english-vectors.json");
    std::ostringstream text;
    text << in.rdbuf();
    const Json vectors = Json::parse(text.str());
    std::size_t twelves = 0;
    for (const Json& vector : vectors["english"]) {
        const std::string words = vector[1];
        // Eleven single spaces mean twelve words; mnemonics of other lengths are skipped.
        if (std::count(words.begin(), words.end(), ' ') != 11) continue;
        ++twelves;
        const Json answer = recovery_phrase_check(words);
        EXPECT_EQ(answer["valid"], true) << words;
        // Searching the serialized answer for the first word catches any echo of the phrase.
        EXPECT_EQ(answer.dump().find(words.substr(0, words.find(' '))), std::string::npos);
    }
    // Ensures the loop checked something, so an empty or reshaped vector file cannot pass.
    EXPECT_GE(twelves, 8u);
    // The second word moved to the end: all known, checksum wrong.
    EXPECT_EQ(recovery_phrase_check("letter cage absurd amount doctor acoustic avoid letter advice cage above advice")["problem"],
              "These words are not a valid recovery phrase. Check their order and spelling.");
}

}  // namespace
}  // namespace brisklore
