// Serializable objects and JSON packets.
//
// io::Serializable is the interface of objects that convert to and from a Json::Value and, through it, to
// and from JSON text. io::Packet is its one implementation: a message whose content is a JSON text. The
// process channel between a pool and its child-process workers moves a packet's text unchanged with the
// framing of io_utils.h (PacketWrite of data_, PacketRead straight into data_); the conversions here are
// what turn that text into a value and back.
//
// Text forms: toString() and fromJson() produce the JSON library's own (compact) text of a value, so a
// packet filled through fromString/fromJson holds that normalised text, not the caller's; data_ set
// directly or received holds whatever text was given, unchecked.
//
// Thread safety: an object is a value like std::string: concurrent const use is safe, anything else needs
// the caller's exclusion. Nothing here logs; exceptions of the JSON library pass through.
#ifndef ZANTDAEMON_PACKET_H
#define ZANTDAEMON_PACKET_H

#include <istream>
#include <ostream>
#include <string>

#include "export.h"
#include "json/value.h"

namespace zantdaemon {
namespace io {

class ZANTDAEMON_API Serializable {
 public:
  virtual ~Serializable();

  // The object as a JSON value.
  virtual Json::Value toJson() const = 0;
  // Takes the value; false when the object cannot take it (the object's state is then its own business).
  virtual bool fromJson(Json::Value const& value) = 0;
  // The JSON library's text of toJson().
  virtual std::string toString() const;
  // Parses text and hands the value to fromJson. False, with the object unchanged, when the text is not
  // JSON; otherwise the result of fromJson.
  virtual bool fromString(std::string const& text);

 protected:
  Serializable() = default;
  // Copying belongs to the concrete classes; these keep a base from being sliced by accident.
  Serializable(Serializable const&) = default;
  Serializable(Serializable&&) = default;
  Serializable& operator=(Serializable const&) = default;
  Serializable& operator=(Serializable&&) = default;
};

class ZANTDAEMON_API Packet : public Serializable {
 public:
  // An empty text.
  Packet();
  // Takes text as the content, unchanged and unchecked.
  explicit Packet(std::string text);
  // A value: copying copies the text.
  Packet(Packet const&) = default;
  Packet(Packet&&) = default;
  Packet& operator=(Packet const&) = default;
  Packet& operator=(Packet&&) = default;
  ~Packet() override;

  // The parsed content. A content that does not parse gives a null value; no failure is reported.
  Json::Value toJson() const override;
  // Sets the content to the JSON library's text of value. Never fails.
  bool fromJson(Json::Value const& value) override;

  // The content: the framing payload, set and read directly by the process channel.
  std::string data_;
};

// Writes s.toString() to out, nothing before or after it.
ZANTDAEMON_API std::ostream& operator<<(std::ostream& out, Serializable const& s);
// Extracts one whitespace-delimited word (standard string extraction) and hands it to s.fromString,
// dropping its result: a text with white space outside its strings cannot travel this way. The stream's
// state says only whether a word was extracted.
ZANTDAEMON_API std::istream& operator>>(std::istream& in, Serializable& s);
// Assigns s.toJson() to value.
ZANTDAEMON_API Json::Value& operator<<(Json::Value& value, Serializable const& s);
ZANTDAEMON_API Json::Value&& operator<<(Json::Value&& value, Serializable const& s);
// Hands value to s.fromJson, dropping its result.
ZANTDAEMON_API Json::Value& operator>>(Json::Value& value, Serializable& s);
ZANTDAEMON_API Json::Value&& operator>>(Json::Value&& value, Serializable& s);

}  // namespace io
}  // namespace zantdaemon

#endif  // ZANTDAEMON_PACKET_H
