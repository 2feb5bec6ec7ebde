// Packets and Serializable: normalised text, parse failures that leave the object alone, the stream and
// JSON operators, and the virtual dispatch a Serializable of the application's own relies on.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "packet.h"

using namespace zantdaemon;

namespace {

// Json::Value's text of a JSON text: what a packet holds after taking it through fromString/fromJson.
std::string Normalised(std::string const& text) {
  Json::Value value;
  // EXPECT, because GoogleTest's ASSERT macros return without a value and so do not compile in a
  // function that returns a string.
  EXPECT_TRUE(value.fromString(text)) << text;
  return value.toString();
}

TEST(Packet, KeepsItsTextAsGivenAndNormalisesOnlyWhatItConverts) {
  // The uneven blanks and the line break make the given text differ from its normalised form, so
  // the checks below can tell the two apart.
  std::string const text = "{ \"worker\" : 3,\n  \"status\" : \"idle\" }";
  io::Packet packet(text);
  EXPECT_EQ(text, packet.data_) << "set directly: unchanged";

  Json::Value expected;
  ASSERT_TRUE(expected.fromString(text));
  EXPECT_EQ(expected, packet.toJson());
  EXPECT_EQ(Normalised(text), packet.toString());
  EXPECT_EQ(text, packet.data_) << "converting does not touch the text";

  io::Packet copy = packet;
  copy.data_ += " ";
  EXPECT_EQ(text, packet.data_) << "a copy owns its own text";
}

TEST(Packet, TextThatDoesNotParseGivesANullValue) {
  // toJson() has no error result: cut-off text and a packet without text both come back as null.
  EXPECT_TRUE(io::Packet("{\"cut\":").toJson().isNull());
  EXPECT_TRUE(io::Packet().toJson().isNull());
}

TEST(Packet, FromStringTakesOnlyJsonAndStoresItsNormalisedText) {
  io::Packet packet("{\"kept\":true}");
  // The packet is reused, so its text must survive each refusal in turn. The last text is a
  // complete object plus one brace, which shows that a valid beginning is not enough.
  for (char const* bad : {"", "not json", "{\"a\":", "{\"a\":1}}"}) {
    EXPECT_FALSE(packet.fromString(bad)) << bad;
    EXPECT_EQ("{\"kept\":true}", packet.data_) << "after " << bad;
  }
  std::string const good = "{ \"b\" : [1, 2], \"a\" : \"x y\" }";
  EXPECT_TRUE(packet.fromString(good));
  // The expected text comes from Json::Value itself, so this test does not fix the order of keys
  // or the spacing.
  EXPECT_EQ(Normalised(good), packet.data_);
}

TEST(Packet, JsonOperatorsRoundTripThroughTheNormalisedText) {
  io::Packet source("{ \"n\" : 1 }");
  Json::Value value;
  value << source;
  EXPECT_EQ(source.toJson(), value);

  // The old text is not JSON, which does not matter: >> replaces it without parsing it.
  io::Packet target("old");
  value >> target;
  EXPECT_EQ("{\"n\":1}", target.data_);

  // The temporaries' overloads.
  io::Packet fromTemporary;
  // A temporary cannot bind to a non-const lvalue reference, hence the separate overloads. A
  // string value is stored as JSON text, quotes included.
  Json::Value(Json::Value("text")) >> fromTemporary;
  EXPECT_EQ("\"text\"", fromTemporary.data_);
  EXPECT_EQ(source.toJson(), Json::Value() << source);
}

struct StreamCase {
  char const* name;
  std::string content;  // the packet's text
  bool restored;        // the text survives << then >>
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the struct's bytes.
void PrintTo(StreamCase const& c, std::ostream* os) {
  *os << c.name;
}

class PacketStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(PacketStream, RoundTripsOnlyTextWithoutWhiteSpace) {
  io::Packet out(GetParam().content);
  std::stringstream stream;
  stream << out;
  EXPECT_EQ(out.toString(), stream.str()) << "nothing before or after the text";

  io::Packet in("{\"before\":0}");
  stream >> in;
  // Extraction stops at the first blank. For {"a":"b c"} the word is {"a":"b, which does not
  // parse, so the packet keeps its old text, yet the stream does not report failure. Callers
  // cannot detect a refused word from the stream state.
  EXPECT_FALSE(stream.fail()) << "a word was extracted";
  EXPECT_EQ(GetParam().restored ? out.toString() : "{\"before\":0}", in.data_);
}

// The blanks in the Object case lie outside strings and vanish when the packet is written, so it
// survives. The blank inside a string is part of the value and stays.
INSTANTIATE_TEST_SUITE_P(Texts, PacketStream,
                         ::testing::Values(StreamCase{"Object", "{ \"a\" : 1 }", true},
                                           StreamCase{"SpaceInsideAString", "{\"a\":\"b c\"}", false},
                                           StreamCase{"Number", "42", true}),
                         [](auto const& info) { return info.param.name; });

TEST(PacketStream, ExtractsOneWordPerPacketAndFailsOnlyWhenNoneIsLeft) {
  std::istringstream stream("{\"a\":1}  \n {\"b\":2}");
  io::Packet first, second, third("{\"c\":3}");
  stream >> first >> second;
  EXPECT_EQ("{\"a\":1}", first.data_);
  EXPECT_EQ("{\"b\":2}", second.data_);
  // Only the end of the input remains, so no word is extracted: the stream fails and the packet is
  // left as it was.
  stream >> third;
  EXPECT_TRUE(stream.fail());
  EXPECT_EQ("{\"c\":3}", third.data_);
}

// A Serializable of the application's own: the base's text conversions must reach its overrides.
class Point : public io::Serializable {
 public:
  Json::Value toJson() const override {
    Json::Value value;
    // The value starts as null and becomes an object with the first assignment by key.
    value["x"] = x;
    value["y"] = y;
    return value;
  }
  bool fromJson(Json::Value const& value) override {
    // Both members are checked before either field is assigned, so {"x":1} is refused with x still
    // 7 and y still -2.
    if (!value.isObject() || !value.isMember("x") || !value.isMember("y")) return false;
    x = value.get("x", 0).asInt();
    y = value.get("y", 0).asInt();
    return true;
  }
  int x = 0;
  int y = 0;
};

TEST(Serializable, TextConversionsGoThroughTheVirtualJsonOperations) {
  Point p;
  EXPECT_TRUE(p.fromString("{\"y\":-2,\"x\":7}"));
  EXPECT_EQ(7, p.x);
  EXPECT_EQ(-2, p.y);
  EXPECT_FALSE(p.fromString("{\"x\":1}")) << "the override refuses what it cannot take";
  EXPECT_EQ("{\"x\":7,\"y\":-2}", p.toString());

  std::ostringstream out;
  // The cast selects the operator for the base type; the output must still be the text made from
  // Point's own toJson().
  out << static_cast<io::Serializable const&>(p);
  EXPECT_EQ(p.toString(), out.str());
}

}  // namespace
