// The recording notification socket.
#include "notify_socket.h"

#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace zdtest {

// The member is constructed before the variable is set, so no process started with NOTIFY_SOCKET
// finds the path without its socket.
NotifySocket::NotifySocket(std::string const& path) : supervisor_(path) {
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
}

NotifySocket::~NotifySocket() {
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

std::vector<std::string> const& NotifySocket::Messages() {
  auto const& received = supervisor_.Notifications();
  // messages_ mirrors the start of the supervisor's list, so copying resumes at its own size: with
  // 3 copied and 5 received, entries 3 and 4 are added. The returned reference is to the member,
  // and a later call may append to it.
  for (std::size_t i = messages_.size(); i < received.size(); ++i) messages_.push_back(received[i].text);
  return messages_;
}

std::vector<NotifySocket::StoredFd> const& NotifySocket::Stored() {
  return supervisor_.StoredFds();
}

std::vector<std::string> NotifySocket::MessagesBesidesWatchdog() {
  std::vector<std::string> others;
  for (auto const& message : Messages())
    if (message != "WATCHDOG=1") others.push_back(message);
  return others;
}

int NotifySocket::Count(std::string const& message) {
  auto const& all = Messages();
  // Matching follows MessageMatches, so a message ending in '=' counts everything that starts with
  // it.
  return static_cast<int>(std::count_if(all.begin(), all.end(), [&](auto const& m) { return MessageMatches(m, message); }));
}

bool NotifySocket::WaitUntil(std::function<bool(std::vector<std::string> const&)> const& predicate,
                             std::chrono::milliseconds timeout) {
  // The qualified name is needed, since the member WaitUntil hides the namespace's function.
  // Messages() is called afresh at each try, which is what picks up new arrivals.
  return zdtest::WaitUntil([&] { return predicate(Messages()); }, timeout);
}

bool NotifySocket::WaitFor(std::string const& message, std::chrono::milliseconds timeout) {
  return WaitUntil([&](auto const& all) {
    return std::any_of(all.begin(), all.end(), [&](auto const& m) { return MessageMatches(m, message); });
  }, timeout);
}

std::string NotifySocket::Dump() {
  std::string all = "\nnotifications:\n";
  for (auto const& message : Messages()) all += "  [" + message + "]\n";
  return all;
}

void ExpectNotifications(NotifySocket& notify, std::vector<std::string> const& expected) {
  std::vector<std::string> got = notify.MessagesBesidesWatchdog();
  // Ends this function on unequal sizes, which keeps expected[i] in range below; the calling test
  // itself runs on.
  ASSERT_EQ(got.size(), expected.size()) << notify.Dump();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(MessageMatches(got[i], expected[i])) << i << notify.Dump();
}

bool MessageMatches(std::string const& message, std::string const& expected) {
  // rfind from position 0 can match only at the start: "STATUS=" accepts "STATUS=ready", while
  // "READY=1" must be equal.
  if (!expected.empty() && expected.back() == '=') return message.rfind(expected, 0) == 0;
  return message == expected;
}

}  // namespace zdtest
