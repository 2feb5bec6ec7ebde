// Serializable's text conversions, Packet, and the stream and JSON operators.
#include "packet.h"

#include <utility>

namespace zantdaemon {
namespace io {

// Text and stream forms are built on toJson and fromJson, so a type that supplies those two gets
// the rest. Packet keeps plain text and parses it only in toJson. The operators return their left
// operand rather than the conversion's result, so a caller that must notice a failure calls
// fromString or fromJson directly.
Serializable::~Serializable() = default;

std::string Serializable::toString() const {
  return toJson().toString();
}

bool Serializable::fromString(std::string const& text) {
  Json::Value value(Json::nullValue);
  if (!value.fromString(text)) return false;
  return fromJson(value);
}

Packet::Packet() = default;

Packet::Packet(std::string text) : data_(std::move(text)) {}

Packet::~Packet() = default;

Json::Value Packet::toJson() const {
  Json::Value value(Json::nullValue);
  value.fromString(data_);  // a text that does not parse leaves the null value
  return value;
}

bool Packet::fromJson(Json::Value const& value) {
  data_ = value.toString();
  return true;
}

std::ostream& operator<<(std::ostream& out, Serializable const& s) {
  return out << s.toString();
}

// Takes one whitespace-delimited word, so the text must contain no whitespace.
std::istream& operator>>(std::istream& in, Serializable& s) {
  std::string word;
  if (in >> word) s.fromString(word);
  return in;
}

Json::Value& operator<<(Json::Value& value, Serializable const& s) {
  value = s.toJson();
  return value;
}

// The named parameter is an lvalue, so this calls the overload above, not itself.
Json::Value&& operator<<(Json::Value&& value, Serializable const& s) {
  return std::move(value << s);
}

Json::Value& operator>>(Json::Value& value, Serializable& s) {
  s.fromJson(value);
  return value;
}

Json::Value&& operator>>(Json::Value&& value, Serializable& s) {
  return std::move(value >> s);
}

}  // namespace io
}  // namespace zantdaemon
