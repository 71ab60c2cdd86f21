/*
 * Checks the JSON text layer that the wire formats rest on. to_json_text writes ", " and ": "
 * separators in member order, escapes everything outside printable ASCII (with surrogate pairs
 * above U+FFFF), refuses malformed UTF-8, and can indent. float_text gives the shortest text that
 * reads back to the same double. counts_as_empty and equals_true_text decide emptiness and truth
 * from a Json value. parse_json refuses nesting beyond a caller's limit, which is itself capped at
 * max_json_depth, and reports the applied limit in JsonDepthError.
 */
#include "veltrane/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace veltrane {
namespace {

// Members come out in insertion order (z, a, m, e), not sorted; empty containers are written as {}
// and [].
TEST(JsonTextTest, WritesWireSeparatorsInMemberOrder) {
    Json v = Json::object();
    v["z"] = 1;
    v["a"] = Json::array({true, nullptr, "x"});
    v["m"] = Json::object();
    v["e"] = Json::array();
    EXPECT_EQ(to_json_text(v), R"({"z": 1, "a": [true, null, "x"], "m": {}, "e": []})");
}

TEST(JsonTextTest, EscapesEverythingOutsidePrintableAscii) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {"caf\xc3\xa9", R"("caf\u00e9")"},
        {"\xe2\x82\xac", R"("\u20ac")"},
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},  // above U+FFFF: a surrogate pair
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(Json(c.in)), c.out) << c.in;
}

TEST(JsonTextTest, RefusesMalformedUtf8) {
    // A lone invalid byte, sequences cut short, an overlong form and an encoded surrogate are each
    // refused rather than passed through.
    for (const std::string bad : {"\xff", "\xc3", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80"}) {
        EXPECT_THROW(to_json_text(Json(bad)), std::invalid_argument);
    }
}

TEST(JsonTextTest, FloatsTakeTheShortestTextThatReadsBack) {
    struct Case {
        double in;
        const char* out;
    };
    // Whole values keep ".0". Exponent form starts at 1e16 and below 1e-4, with at least two
    // exponent digits (1e-05). 9999999999999998.0 stays fixed because it is under 1e16.
    // 123456789012345678 needs 17 significant digits to read back.
    const Case cases[] = {
        {1734567890.0, "1734567890.0"}, {0.1, "0.1"},       {-2.5, "-2.5"},   {0.0, "0.0"},
        {1e16, "1e+16"},                {1e-5, "1e-05"},    {0.0001, "0.0001"}, {123456789012345678.0, "1.2345678901234568e+17"},
        {1.5e300, "1.5e+300"},          {9999999999999998.0, "9999999999999998.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_text(c.in), c.out);
    // NaN comes out as the bare word NaN.
    EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
    // Integers stay integers through parse and write, while a parsed 1.0 keeps its fraction.
    EXPECT_EQ(to_json_text(Json::parse("[1.0, 2, -3]")), "[1.0, 2, -3]");
}

TEST(JsonTextTest, IndentPutsItemsOnLinesOfTheirOwn) {
    const Json v = Json::parse(R"([{"cell_id": "a", "n": [1, 2]}, {}])");
    // With indent 4, each item and member sits on its own line at four spaces per level, commas
    // end lines with no trailing space, and empty containers stay inline as {}.
    EXPECT_EQ(to_json_text(v, 4),
              "[\n    {\n        \"cell_id\": \"a\",\n        \"n\": [\n            1,\n            2\n        ]\n"
              "    },\n    {}\n]");
}

TEST(JsonTextTest, CountsAsEmpty) {
    // Empty means null, false, zero of either kind, or an empty string, array or object.
    for (const char* empty : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
        EXPECT_TRUE(counts_as_empty(Json::parse(empty))) << empty;
    }
    // Only the value's shape is checked, not its meaning: a single space, an object whose one
    // member is null, and the text "False" all count as full.
    for (const char* full : {"true", "1", "-1", "0.5", "\" \"", "[0]", "{\"a\": null}", "\"False\""}) {
        EXPECT_FALSE(counts_as_empty(Json::parse(full))) << full;
    }
}

TEST(JsonTextTest, OnlyTheTextTrueCountsAsTrue) {
    EXPECT_TRUE(equals_true_text(Json("True")));
    // Only the exact string "True" counts. The boolean true, other cases, a trailing space and
    // non-strings do not.
    for (const char* other : {"true", "\"true\"", "\"TRUE\"", "1", "null", "\"True \""}) {
        EXPECT_FALSE(equals_true_text(Json::parse(other))) << other;
    }
}

// `levels` arrays, one inside the other, with `inner` in the middle.
std::string nested(std::size_t levels, const std::string& inner = "") {
    // For example, nested(2, "1") gives "[[1]]".
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonTextTest, ParseRefusesTextNestedDeeperThanTheLimitItIsGiven) {
    // Depth counts each array or object opened. With limit 32, 31 arrays around {"a": 1} make 32
    // levels and are read, while 32 arrays around {} make 33 and are refused at 32.
    const struct {
        std::string name;
        std::string text;
        std::size_t max_depth;
        std::optional<std::size_t> refused_at;  // the error's limit; none when the text is read
    } cases[] = {
        {"at the default limit", nested(max_json_depth), max_json_depth, std::nullopt},
        {"past the default limit", nested(max_json_depth + 1), max_json_depth, max_json_depth},
        {"at a tighter limit", nested(31, R"({"a": 1})"), 32, std::nullopt},
        {"past a tighter limit", nested(32, "{}"), 32, 32},
        {"past the ceiling with a tighter limit: the ceiling's", nested(300), 32, max_json_depth},
        {"a looser limit stays at the ceiling", nested(max_json_depth + 1), 1000, max_json_depth},
        {"brackets inside texts do not count", R"(["[[[[", "\"{{{{"])", 1, std::nullopt},
        {"no nesting allowed: a scalar", "1", 0, std::nullopt},
        {"no nesting allowed: an empty array", "[]", 0, 0},
    };
    // Cases past the ceiling are reported at max_json_depth even when the given limit is tighter
    // or looser. Brackets inside strings do not count. A limit of 0 allows scalars only.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse_json(c.text, c.max_depth);
            EXPECT_FALSE(c.refused_at) << "read";
        } catch (const JsonDepthError& e) {
            ASSERT_TRUE(c.refused_at) << e.what();
            EXPECT_EQ(e.limit(), *c.refused_at);
            EXPECT_EQ(std::string(e.what()), "JSON nested deeper than " + std::to_string(*c.refused_at) + " levels");
        }
    }
    // With no limit given, parse_json uses the default and parses like Json::parse.
    EXPECT_EQ(parse_json(nested(2, "1")), Json::parse("[[1]]"));
}

}  // namespace
}  // namespace veltrane
