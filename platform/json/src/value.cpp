// Json::Value on top of nlohmann-json: parsing feeds nlohmann's SAX events into our own tree directly
// (bounded depth, so a hostile text cannot exhaust the stack); printing copies the tree into nlohmann's
// and uses its serializer.
#include "json/value.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

namespace Json {

namespace {

using nl = nlohmann::json;

// Widens either integer kind to long double so that signed and unsigned numbers compare by value:
// cast to unsigned, -1 would turn into 18446744073709551615. When it answers false, out is
// untouched, so callers test the result before reading it.
bool IntegerValue(ValueType t, std::int64_t i, std::uint64_t u, long double& out) {
  if (t == intValue) {
    out = static_cast<long double>(i);
    return true;
  }
  if (t == uintValue) {
    out = static_cast<long double>(u);
    return true;
  }
  return false;
}

char const* KindName(ValueType t) {
  switch (t) {
    case nullValue:
      return "null";
    case intValue:
      return "integer";
    case uintValue:
      return "unsigned integer";
    case realValue:
      return "real";
    case stringValue:
      return "string";
    case booleanValue:
      return "boolean";
    case arrayValue:
      return "array";
    case objectValue:
      return "object";
  }
  return "unknown";
}

// Never returns, so a caller can read the union or pointer right after its check. The text names
// only the kind: 3000000000 held as unsigned fails asInt with "asInt on a unsigned integer value".
[[noreturn]] void Refuse(char const* op, ValueType t) {
  throw TypeError(std::string(op) + " on a " + KindName(t) + " value");
}

}  // namespace

// The one way into a Value's private members from here: the copy into nlohmann's tree for printing.
struct ValueAccess {
  // Recurses once per nesting level. A parsed tree is at most kMaxParseDepth deep, but one built
  // through append and operator[] is as deep as its builder made it. The dereferences rely on
  // type_ and the matching pointer being set together.
  static nl ToNl(Value const& v) {
    switch (v.type_) {
      case nullValue:
        return nullptr;
      case intValue:
        return v.scalar_.i;
      case uintValue:
        return v.scalar_.u;
      case realValue:
        return v.scalar_.d;
      case booleanValue:
        return v.scalar_.b;
      case stringValue:
        return *v.string_;
      case arrayValue: {
        nl a = nl::array();
        for (auto const& e : *v.array_) a.push_back(ToNl(e));
        return a;
      }
      case objectValue: {
        nl o = nl::object();
        for (auto const& [k, e] : *v.object_) o[k] = ToNl(e);
        return o;
      }
    }
    return nullptr;
  }
};

namespace {

// Builds a Value tree from nlohmann's SAX events, refusing texts nested deeper than kMaxParseDepth.
class TreeBuilder : public nlohmann::json_sax<nl> {
 public:
  bool null() override { return Put(Value()); }
  bool boolean(bool b) override { return Put(Value(b)); }
  // The parser reports only negative integers here and the others through number_unsigned, so the
  // text 5 becomes a uintValue and -5 an intValue. operator== evens out that difference.
  bool number_integer(number_integer_t i) override { return Put(Value(static_cast<long>(i))); }
  bool number_unsigned(number_unsigned_t u) override { return Put(Value(static_cast<unsigned long>(u))); }
  bool number_float(number_float_t d, string_t const&) override { return Put(Value(static_cast<double>(d))); }
  bool string(string_t& s) override { return Put(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Value(objectValue)); }
  // The name waits here until Store places the value that follows. A nested object may overwrite
  // it, because the outer member's slot was already created when that object opened.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value(arrayValue)); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& e) override {
    error_ = WithoutExceptionTag(e.what());
    return false;
  }

  // Moves the tree out and leaves root_ null, so it yields the result once, after a successful
  // parse.
  Value Take() { return std::move(root_); }
  // Why the parse stopped; empty when it did not stop or stopped without a parse error.
  std::string const& Error() const { return error_; }

 private:
  // Stores v at the current position; answers the stored value's address.
  Value* Store(Value v) {
    // With no container open, v is the document itself.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = stack_.back();
    // Growing the array may move its elements, but those are all closed by now. The addresses in
    // stack_ belong to this array and its ancestors, so they stay valid.
    if (parent->isArray()) return &parent->append(std::move(v));
    // A repeated name finds the existing slot and the later value replaces the earlier one:
    // {"a":1,"a":2} ends with a as 2.
    Value& slot = (*parent)[key_];
    slot = std::move(v);
    return &slot;
  }
  bool Put(Value v) {
    Store(std::move(v));
    return true;
  }
  bool Open(Value v) {
    // The stack size is the number of containers already open, so the 256th nested one is accepted
    // and the 257th stops the parse.
    if (static_cast<int>(stack_.size()) >= Value::kMaxParseDepth) {
      error_ = "nested deeper than " + std::to_string(Value::kMaxParseDepth) + " levels";
      return false;
    }
    // The address must be that of the value inside the tree, not of the local v, since later
    // events fill the container through it.
    stack_.push_back(Store(std::move(v)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  // nlohmann's texts start with "[json.exception.parse_error.101] "; the reader needs only the rest.
  static std::string WithoutExceptionTag(std::string text) {
    if (!text.empty() && text[0] == '[') {
      std::size_t end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
  }

  Value root_;
  // The open containers, outermost first. They point into root_, so the builder must stay in place
  // while parsing.
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

// Sets up the rule the other methods rely on: a string, object or array has its own pointer set
// and the other two null, while the remaining kinds have all three null.
Value::Value(ValueType type) : type_(type) {
  switch (type) {
    case stringValue:
      string_ = std::make_unique<std::string>();
      break;
    case objectValue:
      object_ = std::make_unique<std::map<std::string, Value>>();
      break;
    case arrayValue:
      array_ = std::make_unique<std::vector<Value>>();
      break;
    default:
      break;
  }
}
Value::Value(bool b) : type_(booleanValue) {
  scalar_.b = b;
}
Value::Value(int i) : type_(intValue) {
  scalar_.i = i;
}
Value::Value(long i) : type_(intValue) {
  scalar_.i = i;
}
Value::Value(unsigned int u) : type_(uintValue) {
  scalar_.u = u;
}
Value::Value(unsigned long u) : type_(uintValue) {
  scalar_.u = u;
}
Value::Value(double d) : type_(realValue) {
  scalar_.d = d;
}
// Without this overload a string literal would convert to bool and store true. A null pointer
// becomes an empty string, because std::string must not be built from null.
Value::Value(char const* s) : type_(stringValue), string_(std::make_unique<std::string>(s ? s : "")) {}
Value::Value(std::string s) : type_(stringValue), string_(std::make_unique<std::string>(std::move(s))) {}

// The union is copied whole, whichever member is in use. Copying the map or vector calls this
// constructor for the elements, which makes the copy deep.
Value::Value(Value const& other) : type_(other.type_), scalar_(other.scalar_) {
  if (other.string_) string_ = std::make_unique<std::string>(*other.string_);
  if (other.object_) object_ = std::make_unique<std::map<std::string, Value>>(*other.object_);
  if (other.array_) array_ = std::make_unique<std::vector<Value>>(*other.array_);
}

Value::Value(Value&& other) noexcept
    : type_(other.type_),
      scalar_(other.scalar_),
      string_(std::move(other.string_)),
      object_(std::move(other.object_)),
      array_(std::move(other.array_)) {
  // The source has lost its pointers, so it must become null; left as a stringValue, its next
  // asString would dereference a null pointer.
  other.type_ = nullValue;
}

Value& Value::operator=(Value const& other) {
  if (this != &other) {
    // Copying first keeps the old content alive until the copy is complete. That matters for v =
    // v["a"], where other lives inside this value, and it leaves this value unchanged if the copy
    // throws.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    type_ = other.type_;
    scalar_ = other.scalar_;
    string_ = std::move(other.string_);
    object_ = std::move(other.object_);
    array_ = std::move(other.array_);
    other.type_ = nullValue;
  }
  return *this;
}

Value::~Value() = default;

bool Value::isInt() const {
  long double v;
  // The && keeps v from being read when IntegerValue has not set it.
  return IntegerValue(type_, scalar_.i, scalar_.u, v) && v >= std::numeric_limits<int>::min() &&
         v <= std::numeric_limits<int>::max();
}

bool Value::isUInt() const {
  long double v;
  return IntegerValue(type_, scalar_.i, scalar_.u, v) && v >= 0 && v <= std::numeric_limits<unsigned int>::max();
}

bool Value::isInt64() const {
  // Compares in the unsigned type, so 9223372036854775807 passes and 9223372036854775808 does not.
  return type_ == intValue ||
         (type_ == uintValue && scalar_.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

bool Value::isUInt64() const {
  return type_ == uintValue || (type_ == intValue && scalar_.i >= 0);
}

std::int64_t Value::asInt64() const {
  if (!isInt64()) Refuse("asInt64", type_);
  return type_ == intValue ? scalar_.i : static_cast<std::int64_t>(scalar_.u);
}

std::uint64_t Value::asUInt64() const {
  if (!isUInt64()) Refuse("asUInt64", type_);
  return type_ == uintValue ? scalar_.u : static_cast<std::uint64_t>(scalar_.i);
}

int Value::asInt() const {
  if (!isInt()) Refuse("asInt", type_);
  // The range check has passed, so neither cast changes the number. type_ selects the union member
  // that was actually written.
  return type_ == intValue ? static_cast<int>(scalar_.i) : static_cast<int>(scalar_.u);
}

unsigned int Value::asUInt() const {
  if (!isUInt()) Refuse("asUInt", type_);
  return type_ == intValue ? static_cast<unsigned int>(scalar_.i) : static_cast<unsigned int>(scalar_.u);
}

bool Value::asBool() const {
  if (type_ != booleanValue) Refuse("asBool", type_);
  return scalar_.b;
}

std::string Value::asString() const {
  if (type_ != stringValue) Refuse("asString", type_);
  return *string_;
}

Value Value::get(char const* key, Value const& defaultValue) const {
  // Null acts as an empty object, so lookups can be chained through a missing section. A member
  // that is present but null is returned as null, not as the default.
  if (type_ == nullValue) return defaultValue;
  if (type_ != objectValue) Refuse("get", type_);
  auto it = object_->find(key);
  return it == object_->end() ? defaultValue : it->second;
}

bool Value::isMember(char const* key) const {
  return type_ == objectValue && object_->count(key) != 0;
}

Value& Value::operator[](char const* key) {
  if (type_ == nullValue) *this = Value(objectValue);
  if (type_ != objectValue) Refuse("operator[]", type_);
  // Inserts a null member when the key is missing, so even a lookup changes the object; get and
  // isMember do not.
  return (*object_)[key];
}

Value& Value::append(Value v) {
  if (type_ == nullValue) *this = Value(arrayValue);
  if (type_ != arrayValue) Refuse("append", type_);
  array_->push_back(std::move(v));
  // The reference holds only until the next append, which may move the elements.
  return array_->back();
}

std::size_t Value::size() const {
  if (type_ == objectValue) return object_->size();
  if (type_ == arrayValue) return array_->size();
  return 0;
}

Value const& Value::operator[](int index) const {
  if (type_ != arrayValue) Refuse("operator[]", type_);
  // With three elements, 0 to 2 pass while -1 and 3 throw. Unlike append, this does not turn null
  // into an array.
  if (index < 0 || static_cast<std::size_t>(index) >= array_->size()) throw TypeError("array index out of range");
  return (*array_)[static_cast<std::size_t>(index)];
}

Value& Value::operator[](int index) {
  // The cast to const selects the checked overload above; without it this operator would call
  // itself endlessly.
  return const_cast<Value&>(static_cast<Value const&>(*this)[index]);
}

std::vector<std::string> Value::getMemberNames() const {
  std::vector<std::string> names;
  if (type_ != objectValue) return names;
  names.reserve(object_->size());
  for (auto const& member : *object_) names.push_back(member.first);
  return names;
}

bool Value::fromString(std::string const& text) {
  std::string ignored;
  return fromString(text, ignored);
}

bool Value::fromString(std::string const& text, std::string& error) {
  // Parsing fills a separate tree, so this value is replaced only after the whole text was
  // accepted. Anything but white space after the first JSON value also fails.
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nl::sax_parse(text, &builder);
    if (!ok) error = builder.Error().empty() ? "not a JSON text" : builder.Error();
  } catch (std::exception const& e) {
    ok = false;
    error = e.what();
  }
  if (!ok) return false;
  *this = builder.Take();
  return true;
}

bool Value::fromFile(std::string const& path) {
  std::string ignored;
  return fromFile(path, ignored);
}

bool Value::fromFile(std::string const& path, std::string& error) {
  // Cleared first so that an error left by some earlier call is not reported as the reason; the
  // stream may fail without setting errno.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = errno != 0 ? std::strerror(errno) : "cannot be opened";
    return false;
  }
  std::ostringstream text;
  // An empty file yields an empty string, which fromString then refuses as a parse error.
  text << in.rdbuf();
  if (in.bad()) {
    error = errno != 0 ? std::strerror(errno) : "cannot be read";
    return false;
  }
  return fromString(text.str(), error);
}

std::string Value::toString() const {
  // Invalid UTF-8 inside strings is replaced rather than thrown: printing never fails.
  return ValueAccess::ToNl(*this).dump(-1, ' ', false, nl::error_handler_t::replace);
}

bool Value::operator==(Value const& other) const {
  if (type_ != other.type_) {
    long double a, b;
    // Lets Value(5) equal a parsed 5, which is unsigned. A real never equals an integer: 1.0 and 1
    // differ.
    if (IntegerValue(type_, scalar_.i, scalar_.u, a) && IntegerValue(other.type_, other.scalar_.i, other.scalar_.u, b))
      return a == b;
    return false;
  }
  switch (type_) {
    case nullValue:
      return true;
    case intValue:
      return scalar_.i == other.scalar_.i;
    case uintValue:
      return scalar_.u == other.scalar_.u;
    case realValue:
      return scalar_.d == other.scalar_.d;
    case booleanValue:
      return scalar_.b == other.scalar_.b;
    case stringValue:
      return *string_ == *other.string_;
    case arrayValue:
      // Elements are compared with this same operator, so the rule for mixed integer kinds also
      // holds inside arrays and objects.
      return *array_ == *other.array_;
    case objectValue:
      return *object_ == *other.object_;
  }
  return false;
}

}  // namespace Json
