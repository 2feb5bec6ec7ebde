// Unix-domain socket addresses: built from a path or an "@" name, and named again once bound.
#include "core/unix_address.h"

#include <stddef.h>
#include <string.h>

namespace zantdaemon {
namespace io {

namespace {

// Turns paths and "@" names into socket addresses with their exact lengths, and a bound address
// back into text. Both builders check the size first, because Fill copies without a check of its
// own, and Fill then clears and writes the address. The length counts from this offset, so the
// describing side subtracts it to find how many name bytes there are.
constexpr size_t kPathOffset = offsetof(struct sockaddr_un, sun_path);

void Fill(std::string const& bytes, bool terminated, UnixAddress& out) {
  memset(&out.address, 0, sizeof out.address);
  out.address.sun_family = AF_UNIX;
  memcpy(out.address.sun_path, bytes.data(), bytes.size());
  out.length = static_cast<socklen_t>(kPathOffset + bytes.size() + (terminated ? 1 : 0));
}

}  // namespace

bool DomainSocketPathFits(std::string const& path) {
  return path.size() < sizeof(sockaddr_un::sun_path);
}

bool UnixPathAddress(std::string const& path, UnixAddress& out) {
  if (path.empty() || !DomainSocketPathFits(path)) return false;
  Fill(path, true, out);
  return true;
}

bool UnixNameAddress(std::string const& name, UnixAddress& out) {
  if (name.size() < 2 || !DomainSocketPathFits(name) || (name[0] != '/' && name[0] != '@')) return false;
  Fill(name, name[0] == '/', out);
  // "@ab" has the length kPathOffset + 3 and becomes a zero byte followed by "ab".
  if (name[0] == '@') out.address.sun_path[0] = '\0';
  return true;
}

std::string DescribeUnixAddress(struct sockaddr_un const& address, socklen_t length) {
  size_t const pathLength = length > kPathOffset ? length - kPathOffset : 0;
  if (pathLength == 0) return std::string();
  if (address.sun_path[0] == '\0') return "@" + std::string(address.sun_path + 1, pathLength - 1);
  return std::string(address.sun_path, strnlen(address.sun_path, pathLength));
}

}  // namespace io
}  // namespace zantdaemon
