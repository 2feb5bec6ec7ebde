// What the machine charges for the system calls the servers make per connection, as a yardstick for the
// other figures: a signal-mask block/restore pair (the prefork child's status changes run under one), a
// bare system call, and a thread wake-up round trip through a mutex and condition variable (one hand-off
// between threads, as the accept -> dispatcher -> worker path makes).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

void BM_SigprocmaskBlockRestore(benchmark::State& state) {
  sigset_t all, old;
  sigfillset(&all);
  for (auto _ : state) {
    sigprocmask(SIG_BLOCK, &all, &old);
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
}
BENCHMARK(BM_SigprocmaskBlockRestore);

void BM_BareSyscall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getppid));
}
BENCHMARK(BM_BareSyscall);

// Ping-pong between two threads: each iteration is two hand-offs (there and back).
void BM_ThreadHandOffRoundTrip(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0: main's turn, 1: partner's turn, 2: stop
  std::thread partner([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return turn != 0; });
      if (turn == 2) return;
      turn = 0;
      cv.notify_all();
    }
  });
  {
    std::unique_lock<std::mutex> lock(m);
    for (auto _ : state) {
      turn = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return turn == 0; });
    }
    turn = 2;
    cv.notify_all();
  }
  partner.join();
}
BENCHMARK(BM_ThreadHandOffRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
