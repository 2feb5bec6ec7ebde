// libzantcore: pid files and the aliveness judgement, fork.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fixtures.h"
#include "zantcore.h"

namespace {

std::string Read(std::string const& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream truncates the file, then flushes and closes it at the end of the statement,
// so the text is in place for the next call. Writing also refreshes the mtime, so Backdate has to
// come after Write.
void Write(std::string const& path, std::string const& text) { std::ofstream(path) << text; }

// Sets access and modification time alike. A failed ASSERT here only returns from this helper; the
// calling test runs on.
void Backdate(std::string const& path, int seconds) {
  struct timeval times[2];
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

TEST(PidFile, HoldsThePidAndANewlineWithMode0644) {
  zdtest::TempDir dir;
  std::string path = dir.File("d.pid");
  // Longer than any pid line, so bytes left over from a missing truncation would break the exact
  // comparison below.
  Write(path, "some much longer previous content\n");
  // The child inherits this mask, which would cut a plain 0644 creation down to 0600. The parent
  // restores its own mask once the child is forked.
  mode_t old = umask(077);
  zdtest::ForkedProcess writer([&] { return ZantCProcPidFileCreate(path.c_str()) == 0 ? 0 : 1; });
  umask(old);
  auto status = writer.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(Read(path), std::to_string(writer.pid()) + "\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(PidFile, NeverWritesThroughASymlink) {
  zdtest::TempDir dir;
  Write(dir.File("victim"), "precious\n");
  ASSERT_EQ(symlink(dir.File("victim").c_str(), dir.File("d.pid").c_str()), 0);
  errno = 0;
  EXPECT_LT(ZantCProcPidFileCreate(dir.File("d.pid").c_str()), 0);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(Read(dir.File("victim")), "precious\n");
}

TEST(PidFile, LiveWriterIsAliveAndCrashedOneIsNot) {
  zdtest::TempDir dir;
  std::string path = dir.File("d.pid");
  // The child reports over this pipe after creating the file, so the parent cannot judge aliveness
  // too early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  zdtest::ForkedProcess daemon([&] {
    char byte = ZantCProcPidFileCreate(path.c_str()) == 0 ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) return 1;
    pause();
    return 0;
  });
  // With the parent's write end closed, a child that dies before reporting makes read return 0
  // instead of blocking forever.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(byte, 'y');
  EXPECT_EQ(ZantCProcAliveByPidFile(path.c_str()), 1);
  // Even a file whose mtime says the writer is younger than the file stays alive while the lock is held.
  Backdate(path, 3600);
  EXPECT_EQ(ZantCProcAliveByPidFile(path.c_str()), 1);
  kill(daemon.pid(), SIGKILL);
  // SIGKILL takes effect asynchronously; waiting ensures the writer has ended before the file is
  // judged again.
  daemon.Wait();
  EXPECT_EQ(ZantCProcAliveByPidFile(path.c_str()), 0) << "a crashed writer's file is stale";
}

TEST(PidFile, UnlockedFileFallsBackToThePidAndItsStartTime) {
  zdtest::TempDir dir;
  std::string path = dir.File("d.pid");
  // Written by a writer that does not lock, naming a process (this one) that started before the file.
  Write(path, std::to_string(getpid()) + "\n");
  EXPECT_EQ(ZantCProcAliveByPidFile(path.c_str()), 1);
  // The recorded pid now belongs to a process that started long after the file was written: reused.
  zdtest::ForkedProcess unrelated([] {
    pause();
    return 0;
  });
  Write(path, std::to_string(unrelated.pid()) + "\n");
  // The process started moments ago but the file now looks 60 seconds old, so the pid cannot be
  // the writer's.
  Backdate(path, 60);
  EXPECT_EQ(ZantCProcAliveByPidFile(path.c_str()), 0);
}

TEST(PidFile, StaleOrMalformedFilesAreNotAlive) {
  zdtest::TempDir dir;
  std::string path = dir.File("d.pid");
  EXPECT_EQ(ZantCProcAliveByPidFile(path.c_str()), 0) << "no file";
  zdtest::ForkedProcess gone([] { return 0; });
  gone.Wait();
  // To kill(), 0 and -5 would mean process groups, and 99999999999 exceeds a 32-bit pid's maximum
  // of 2147483647. The last entry is well formed but names a child already reaped.
  for (std::string content : {std::string(""), std::string("garbage\n"), std::string("-5\n"), std::string("0\n"),
                              std::string("12 34\n"), std::string("99999999999\n"),
                              std::to_string(gone.pid()) + "\n"}) {
    Write(path, content);
    EXPECT_EQ(ZantCProcAliveByPidFile(path.c_str()), 0) << "content: " << content;
  }
  EXPECT_EQ(ZantCProcAliveByPidFile(dir.path().c_str()), 0) << "a directory";
  // An empty path is reported as an error, -1, distinct from the 0 for "not alive".
  EXPECT_EQ(ZantCProcAliveByPidFile(""), -1);
}

TEST(ForkEx, ForksForFlagsZeroAndRefusesOthers) {
  errno = 0;
  EXPECT_EQ(ZantCProcForkEx(1), -1);
  EXPECT_EQ(errno, EINVAL);
  pid_t pid = ZantCProcForkEx(0);
  // _exit keeps the child from running the remaining tests or the parent's exit handlers.
  if (pid == 0) _exit(42);
  ASSERT_GT(pid, 0);
  auto status = zdtest::WaitForExit(pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 42);
}

}  // namespace
