// The echo daemon of the README ("A daemon in twenty lines"), as it stands there: the daemon the test kit
// example (echo_test.cpp) tests.
#include <zantdaemon.h>
#include <cstdio>

using namespace zantdaemon;

int main(int argc, char** argv) {
  DaemonConfig config(argc > 1 ? argv[1] : "echo.json");
  if (!config.IsGood()) {                  // unreadable, not JSON, a member of the wrong kind, no pid_path
    std::fprintf(stderr, "echo: %s\n", config.GetError().c_str());
    return 1;
  }
  SocketDaemon daemon{config};
  daemon.Init();                           // warns of unknown keys, refuses unknown values (logged)
  if (!daemon.IsInitialized()) return 1;
  daemon.onTaskHandler([](int fd) {        // once per connection; the library closes fd afterwards
    std::string request;
    if (io::PacketRead(fd, request)) io::PacketWrite(fd, request);
  });
  daemon.Run();  // detaches; this process exits 0 once the daemon listens, 1 when its start failed
  return daemon.HasServed() ? 0 : 1;  // "daemonize": false: Run() serves here, returns after a stop
}
