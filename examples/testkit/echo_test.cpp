// A test of the README's echo daemon with the test kit (docs/testing.md): it gets ready, serves, has a
// crashed worker replaced and stops cleanly. No test framework: main() answers 0 when all went well.
//   echo_test ECHO_PROGRAM
#include <signal.h>

#include <cstdio>
#include <string>

#include <zantdaemon_testkit.h>

namespace tk = zantdaemon::testkit;

#define CHECK(ok, why)                                                 \
  do {                                                                 \
    if (!(ok)) {                                                       \
      std::fprintf(stderr, "FAILED: %s\n", std::string(why).c_str()); \
      return 1;                                                        \
    }                                                                  \
  } while (0)

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tk::FakeSupervisor supervisor;  // the daemon's READY=1 and STOPPING=1 go here
  tk::DaemonHarness echo;         // a temporary directory, the daemon's log, its clean-up
  echo.UseSupervisor(supervisor);
  std::string const config = echo.WriteFile("echo.json", "{\"sock_path\": \"" + echo.File("echo.sock") +
      "\", \"pid_path\": \"" + echo.File("echo.pid") + "\", \"mode\": \"prefork\", \"min_worker\": 2, "
      "\"daemonize\": false, \"log_ident\": \"echo\", \"log_stderr\": true}");
  echo.ServeAt(tk::Address::Unix(echo.File("echo.sock")));
  echo.ExpectErrorLine("worker[");  // the library logs the crashed worker and its restart
  echo.ExpectErrorLine("workers end right after their start");

  tk::Check step = echo.StartProgram({argv[1], config});
  if (step) step = echo.WaitReady();
  CHECK(step, step.message);
  CHECK(tk::AskOnce(echo.ServedAddress(), "hello") == std::string("hello"), "no echo\n" + echo.Log());
  step = echo.KillWorkerAndWaitReplaced(SIGSEGV);
  CHECK(step, step.message);
  CHECK(tk::AskOnce(echo.ServedAddress(), "again") == std::string("again"), "no echo after the crash\n" + echo.Log());
  step = echo.Stop();  // SIGTERM; exit status 0, no process, file or unexpected error line left
  CHECK(step, step.message);
  CHECK(supervisor.Count("STOPPING=1") == 1, supervisor.Dump());
  std::puts("echo daemon: ready, served, a crashed worker replaced, stopped cleanly");
  return 0;
}
