// A minimal application of the installed library: reads a configuration through the public headers.
#include <zantdaemon.h>

#include <cstdio>

int main() {
  Json::Value value;
  value["pid_path"] = "/tmp/consumer.pid";
  value["min_worker"] = 4;
  zantdaemon::DaemonConfig config(value);
  std::printf("good=%d max_worker=%lu\n", config.IsGood() ? 1 : 0, config.GetMaxWorkerNum());
  return config.IsGood() && config.GetMaxWorkerNum() == 4 ? 0 : 1;
}
