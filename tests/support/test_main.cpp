// The main of every test executable: syslog capture first, then GoogleTest.
#include <gtest/gtest.h>

#include "syslog_capture.h"

int main(int argc, char** argv) {
  zdtest::SyslogCapture::Install();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
