// Json::Value: parsing, printing, strict conversions and hostile texts.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.h"
#include "json/value.h"

namespace {

TEST(JsonValue, ParsesAndPrintsCompactTextThatRoundTrips) {
  Json::Value v(Json::nullValue);
  ASSERT_TRUE(v.fromString(R"({ "finish" : "process_mode", "n": -3, "u": 4294967295, "list": [1, true, null, 2.5] })"));
  EXPECT_EQ(v["finish"].asString(), "process_mode");
  EXPECT_EQ(v["n"].asInt(), -3);
  // 4294967295 is 2^32 - 1, beyond int, so this member can only be read with asUInt().
  EXPECT_EQ(v["u"].asUInt(), 4294967295u);
  std::string text = v.toString();
  // No string in the input contains a blank, so one found here could only be the printer's own
  // spacing.
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  Json::Value back;
  ASSERT_TRUE(back.fromString(text));
  EXPECT_EQ(back, v);
}

TEST(JsonValue, FailedParseLeavesTheValueUnchanged) {
  Json::Value v("kept");
  // One value goes through all the texts, so damage done by an early one would still show later.
  // They cover empty input, an unclosed object, a missing value, a trailing comma, a cut-off
  // literal, text after a complete value, and an escape without hex digits.
  for (char const* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1} trailing", "\"\\uZZZZ\""}) {
    EXPECT_FALSE(v.fromString(bad)) << bad;
    EXPECT_EQ(v.asString(), "kept");
  }
}

TEST(JsonValue, RefusesNestingDeeperThanTheBound) {
  // Each bracket is closed, so depth is the only reason to refuse this text. The bound itself is
  // allowed: with a bound of 256, 257 levels fail and 256 parse.
  std::string deep(Json::Value::kMaxParseDepth + 1, '[');
  deep += std::string(Json::Value::kMaxParseDepth + 1, ']');
  Json::Value v;
  EXPECT_FALSE(v.fromString(deep));
  std::string ok(Json::Value::kMaxParseDepth, '[');
  ok += std::string(Json::Value::kMaxParseDepth, ']');
  EXPECT_TRUE(v.fromString(ok));
  // A hostile depth far beyond the bound neither crashes nor takes long.
  std::string hostile(1 << 20, '[');
  EXPECT_FALSE(v.fromString(hostile));
}

// One JSON text and the strict reads that must accept it. isInt serves twice, as the expected
// answer of isInt() and as whether asInt() returns, so the two must agree for each row.
struct Conversion {
  char const* text;
  bool isInt;
  bool uintOk;
  bool boolOk;
  bool stringOk;
};

class StrictConversions : public ::testing::TestWithParam<Conversion> {};

// A read of the wrong kind has to throw TypeError; returning a default or a converted value would
// fail the row.
TEST_P(StrictConversions, AcceptOnlyTheirOwnKind) {
  Conversion const& c = GetParam();
  Json::Value v;
  ASSERT_TRUE(v.fromString(c.text)) << c.text;
  EXPECT_EQ(v.isInt(), c.isInt) << c.text;
  if (c.isInt)
    EXPECT_NO_THROW(v.asInt());
  else
    EXPECT_THROW(v.asInt(), Json::TypeError);
  if (c.uintOk)
    EXPECT_NO_THROW(v.asUInt());
  else
    EXPECT_THROW(v.asUInt(), Json::TypeError);
  if (c.boolOk)
    EXPECT_NO_THROW(v.asBool());
  else
    EXPECT_THROW(v.asBool(), Json::TypeError);
  if (c.stringOk)
    EXPECT_NO_THROW(v.asString());
  else
    EXPECT_THROW(v.asString(), Json::TypeError);
}

// The numbers sit just past the limits: 2147483648 is one above the largest int and fits only
// unsigned, while 4294967296 and -2147483649 fit neither. 2.0 is refused although its value is
// whole, and the string "20" is not turned into a number.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StrictConversions,
    ::testing::Values(Conversion{"20", true, true, false, false}, Conversion{"-1", true, false, false, false},
                      Conversion{"2147483648", false, true, false, false},
                      Conversion{"4294967296", false, false, false, false},
                      Conversion{"-2147483649", false, false, false, false},
                      Conversion{"2.0", false, false, false, false}, Conversion{"\"20\"", false, false, false, true},
                      Conversion{"true", false, false, true, false}, Conversion{"null", false, false, false, false}));

TEST(JsonValue, GetAnswersCopiesAndDefaults) {
  Json::Value v;
  ASSERT_TRUE(v.fromString(R"({"a": {"b": 1}})"));
  Json::Value a = v.get("a", Json::Value(0));
  a["b"] = 2;
  EXPECT_EQ(v["a"]["b"].asInt(), 1) << "copies are deep";
  EXPECT_EQ(v.get("missing", Json::Value(2266)).asInt(), 2266);
  EXPECT_EQ(Json::Value().get("x", Json::Value("d")).asString(), "d") << "a null value has no members";
  EXPECT_TRUE(v.isMember("a"));
  // "b" exists only inside "a"; isMember() looks at the value's own members and does not descend.
  EXPECT_FALSE(v.isMember("b"));
  Json::Value array;
  ASSERT_TRUE(array.fromString("[1]"));
  // On an array get() throws instead of handing back the default, unlike on a null value, whereas
  // isMember() simply answers false.
  EXPECT_THROW(array.get("x", Json::Value(1)), Json::TypeError);
  EXPECT_FALSE(array.isMember("x"));
}

TEST(JsonValue, FromFileReadsWholeFilesAndRefusesMissingOnes) {
  zdtest::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before fromFile() opens it.
  std::ofstream(dir.File("ok.json")) << "{\"pid_path\":\n \"/tmp/x.pid\"}\n";
  Json::Value v;
  ASSERT_TRUE(v.fromFile(dir.File("ok.json")));
  EXPECT_EQ(v["pid_path"].asString(), "/tmp/x.pid");
  EXPECT_FALSE(v.fromFile(dir.File("absent.json")));
  EXPECT_FALSE(v.fromFile(dir.path()));
}

}  // namespace

namespace {

TEST(JsonValue, MemberNamesComeInKeyOrderAndOnlyFromObjects) {
  Json::Value v;
  ASSERT_TRUE(v.fromString(R"({"b": 1, "a": {"z": 2}, "c": null})"));
  // The text gives b, a, c, and the names come back sorted. The nested "z" is not listed, while
  // "c" is, although its value is null.
  EXPECT_EQ(v.getMemberNames(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Json::Value(3).getMemberNames().empty());
  EXPECT_TRUE(Json::Value(Json::arrayValue).getMemberNames().empty());
}

TEST(JsonValue, FailedParseSaysWhereAndWhy) {
  // Positions count from 1. In the first text the third line begins with the brace that follows a
  // trailing comma. "[1, 2" has five characters, so column 6 is the end of the input, just past
  // the last one.
  struct Case {
    std::string text;
    std::string fragment;
  } const cases[] = {{"{\n  \"a\": 1,\n}", "parse error at line 3, column 1"},
                     {"[1, 2", "parse error at line 1, column 6"},
                     {std::string(Json::Value::kMaxParseDepth + 1, '['), "nested deeper than 256 levels"}};
  for (Case const& c : cases) {
    Json::Value v("kept");
    std::string error;
    EXPECT_FALSE(v.fromString(c.text, error));
    EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
    EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
    EXPECT_EQ(v.asString(), "kept");
  }
  zdtest::TempDir dir;
  std::string error;
  EXPECT_FALSE(Json::Value().fromFile(dir.File("absent.json"), error));
  // The whole message is compared: it is the system's text for ENOENT alone, without the path.
  EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
