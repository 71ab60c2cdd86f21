#include "veltrane/logging.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltrane {
namespace {

using namespace std::string_literals;

// A value from outside stands in a log line with every character escaped that could end the
// line, start a forged record, or reorder or hide what the line shows, in any reader of the
// log (a terminal, an editor, a viewer that decodes leniently); other text stays as it is.
TEST(LoggingTest, LogValueEscapesWhatCouldForgeOrDisguiseARecord) {
    struct Case {
        const char* label;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", "peer-cell", "peer-cell"},
        {"non-ASCII letters", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"C0 controls", "a\nb\rc\x1b[31m\x00"s, "a\\x0ab\\x0dc\\x1b[31m\\x00"},
        {"DEL", "a\x7f" "b", "a\\x7fb"},
        {"C1: next line", "a\xc2\x85" "b", "a\\x85b"},
        {"C1: first and last", "\xc2\x80\xc2\x9b\xc2\x9f", "\\x80\\x9b\\x9f"},
        {"U+00A0 is no control", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
        {"line separator", "a\xe2\x80\xa8" "b", "a\\u2028b"},
        {"paragraph separator", "a\xe2\x80\xa9" "b", "a\\u2029b"},
        {"Arabic letter mark", "\xd8\x9c", "\\u061c"},
        {"left-to-right and right-to-left marks", "\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f"},
        {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
        {"a right-to-left override hiding a name", "evil\xe2\x80\xae" "llec-reep", "evil\\u202ellec-reep"},
        {"neighbours stay: U+200D, U+202F, U+2065", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5"},
        {"overlong line feed", "a\xc0\x8a" "b", "a\\xc0\\x8ab"},
        {"overlong next line", "\xe0\x82\x85", "\\xe0\\x82\\x85"},
        {"lone continuation byte", "a\x85" "b", "a\\x85b"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"cut sequence at the end", "a\xe2\x80", "a\\xe2\\x80"},
        {"invalid byte", "\xff", "\\xff"},
    };
    for (const Case& c : cases) EXPECT_EQ(log_value(c.in), c.out) << c.label;
}

// Characters count as characters, an escaped or invalid byte as one, when a value is cut.
TEST(LoggingTest, LogValueCutsAfterTheLimitInCharacters) {
    EXPECT_EQ(log_value("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9... <2 more characters left out>");
    EXPECT_EQ(log_value("\xc2\x85\xff" "abc", 2), "\\x85\\xff... <3 more characters left out>");
    EXPECT_EQ(log_value("abc", 3), "abc");
}

}  // namespace
}  // namespace veltrane
