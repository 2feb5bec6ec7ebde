// Json::Value — a JSON value: null, boolean, signed or unsigned integer, real, string, array or object.
//
// A value owns its members; copies are deep. Parsing (fromString, fromFile) and printing (toString) are
// done by a well-kept JSON library behind this header; the header exposes only the value tree.
//
// Conversions are strict: asInt, asUInt, asBool and asString accept only a value of their own kind
// (asInt/asUInt also accept the other integer kind when the number fits) and throw Json::TypeError
// otherwise. Reading a configuration through them therefore turns a wrongly typed member into an error
// instead of a silent default.
//
// Thread safety: like a std::string — concurrent reads of one value are safe, writes need exclusion.
#ifndef ZANTJSON_VALUE_H
#define ZANTJSON_VALUE_H

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#define ZANTJSON_API __attribute__((visibility("default")))

namespace Json {

enum ValueType { nullValue = 0, intValue, uintValue, realValue, stringValue, booleanValue, arrayValue, objectValue };

// Thrown by a conversion or member access that the value's kind does not allow.
class ZANTJSON_API TypeError : public std::runtime_error {
 public:
  explicit TypeError(std::string const& what) : std::runtime_error(what) {}
};

class ZANTJSON_API Value {
 public:
  // Texts nested deeper than this are refused by fromString/fromFile.
  static constexpr int kMaxParseDepth = 256;

  Value(ValueType type = nullValue);
  Value(bool b);
  Value(int i);
  Value(long i);
  Value(unsigned int u);
  Value(unsigned long u);
  Value(double d);
  Value(char const* s);
  Value(std::string s);
  Value(Value const& other);
  Value(Value&& other) noexcept;
  Value& operator=(Value const& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  ValueType type() const { return type_; }
  bool isNull() const { return type_ == nullValue; }
  bool isBool() const { return type_ == booleanValue; }
  // An integer (either integer kind) whose value fits into a signed 32-bit int.
  bool isInt() const;
  // An integer (either integer kind) whose value fits into an unsigned 32-bit int.
  bool isUInt() const;
  // An integer (either integer kind) whose value fits into a signed / unsigned 64-bit integer.
  bool isInt64() const;
  bool isUInt64() const;
  bool isString() const { return type_ == stringValue; }
  bool isObject() const { return type_ == objectValue; }
  bool isArray() const { return type_ == arrayValue; }

  int asInt() const;
  unsigned int asUInt() const;
  std::int64_t asInt64() const;
  std::uint64_t asUInt64() const;
  bool asBool() const;
  std::string asString() const;

  // Object access. get() answers a copy of the member, or of defaultValue when this value is null or has
  // no such member; it throws TypeError for a value that is neither null nor an object.
  Value get(char const* key, Value const& defaultValue) const;
  bool isMember(char const* key) const;
  // The member names of an object, in key order; empty for every other kind.
  std::vector<std::string> getMemberNames() const;
  // A reference to the member, created null when missing; a null value becomes an empty object first.
  Value& operator[](char const* key);
  Value& operator[](std::string const& key) { return (*this)[key.c_str()]; }
  // Array access: appends at the end (a null value becomes an empty array first).
  Value& append(Value v);
  std::size_t size() const;
  // The array element at index; throws TypeError for a value that is not an array or an index out of range.
  Value const& operator[](int index) const;
  Value& operator[](int index);

  // Parses text into this value. On failure the value is left unchanged and false is returned.
  bool fromString(std::string const& text);
  bool fromFile(std::string const& path);
  // The same; on failure `error` says why: the parse error with its line and column, or the system's
  // error text for a file that cannot be read.
  bool fromString(std::string const& text, std::string& error);
  bool fromFile(std::string const& path, std::string& error);
  // Compact JSON text (no white space outside strings) that fromString parses back into an equal value.
  std::string toString() const;

  bool operator==(Value const& other) const;
  bool operator!=(Value const& other) const { return !(*this == other); }

 private:
  friend struct ValueAccess;

  ValueType type_ = nullValue;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
  } scalar_{};
  std::unique_ptr<std::string> string_;
  std::unique_ptr<std::map<std::string, Value>> object_;
  std::unique_ptr<std::vector<Value>> array_;
};

}  // namespace Json

#endif  // ZANTJSON_VALUE_H
