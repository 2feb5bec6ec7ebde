// Arbitrary bytes as a peer's stream through io::PacketRead, and as text through io::Packet.
//
// The framing is checked against its definition: every whole packet in the input must come out exactly,
// a cut header must leave the caller's string alone, and a cut payload must leave the bytes that arrived
// followed by zeros in a buffer no larger than the announced size allows (at most 1 MiB here, since the
// input never holds that much). Texts that fromString takes must be stored in the JSON library's text,
// which parses back to itself.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "io_utils.h"
#include "packet.h"

namespace {

using namespace zantdaemon;

// A socket buffer holds this much at once, so the whole stream can be written before it is read.
constexpr std::size_t kMaxStream = 60000;
constexpr std::size_t kDirectPayloadLimit = 1u << 20;
std::string const kCallersString = "caller's string";

void Require(bool condition, char const* what) {
  if (condition) return;
  std::fprintf(stderr, "violated: %s\n", what);
  std::abort();
}

std::uint32_t BigEndian32(std::string const& s, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(s[at + 3])};
}

void CheckFraming(std::string const& stream) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  Require(write(fds[0], stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()), "stream written");
  close(fds[0]);

  std::size_t pos = 0;
  for (;;) {
    std::string data = kCallersString;
    bool ok = io::PacketRead(fds[1], data);
    std::size_t remaining = stream.size() - pos;
    if (remaining < 4) {
      Require(!ok, "a cut header fails");
      Require(data == kCallersString, "a cut header leaves data untouched");
      break;
    }
    std::uint32_t announced = BigEndian32(stream, pos);
    pos += 4;
    remaining -= 4;
    if (announced <= remaining) {
      Require(ok, "a whole packet is read");
      Require(data.compare(0, std::string::npos, stream, pos, announced) == 0, "a whole packet is exact");
      pos += announced;
      continue;
    }
    Require(!ok, "a cut payload fails");
    Require(data.size() == std::min<std::size_t>(announced, kDirectPayloadLimit), "buffer follows the bytes");
    Require(data.compare(0, remaining, stream, pos, remaining) == 0, "bytes that arrived are kept");
    Require(data.find_first_not_of('\0', remaining) == std::string::npos, "zeros after the bytes that arrived");
    break;
  }
  close(fds[1]);
}

void CheckPacketText(std::string const& text) {
  io::Packet packet(kCallersString);
  if (packet.fromString(text)) {
    Json::Value value;
    Require(value.fromString(packet.data_), "the stored text parses");
    Require(value.toString() == packet.data_, "the stored text is the library's text");
    Require(io::Packet(packet.data_).toString() == packet.data_, "normalising is idempotent");
  } else {
    Require(packet.data_ == kCallersString, "a refused text leaves the packet alone");
  }
  io::Packet raw(text);
  Json::Value parsed = raw.toJson();
  Require(parsed.isNull() || packet.data_ == parsed.toString(), "toJson agrees with fromString");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* bytes, std::size_t size) {
  std::string input(reinterpret_cast<char const*>(bytes), size);
  CheckPacketText(input);
  CheckFraming(input.substr(0, kMaxStream));
  return 0;
}
