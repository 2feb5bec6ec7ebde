// The daemon harness: a child in its own process group, its standard error in a file of the harness.
#include "zantdaemon_testkit/harness.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon_config.h"
#include "socket_daemon.h"
#include "zantdaemon_testkit/supervisor.h"

namespace zantdaemon {
namespace testkit {

namespace {

// The level words of "log_stderr" that report an error, and the journal's prefixes for them.
constexpr char const* kErrorForms[] = {"]: error: ", "]: crit: ", "]: alert: ", "]: emerg: "};
// The numbers are syslog severities, from 0 (emergency) to 3 (error); a warning, "<4>", is not an
// error here.
constexpr char const* kJournalErrorForms[] = {"<0>", "<1>", "<2>", "<3>"};

// A file that cannot be opened reads as empty text.
std::string ReadWhole(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names are relative to dir and include subdirectories and their contents, so two listings can be
// compared. An error ends the walk with what was found so far.
std::set<std::string> FilesIn(std::string const& dir) {
  std::set<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    files.insert(std::filesystem::relative(it->path(), dir, ec).string());
  return files;
}

std::string Join(std::vector<std::string> const& items, char const* separator) {
  std::string all;
  for (std::string const& item : items) all += (all.empty() ? "" : separator) + item;
  return all;
}

std::string Pids(std::vector<pid_t> const& pids) {
  std::vector<std::string> texts;
  for (pid_t pid : pids) texts.push_back(std::to_string(pid));
  return Join(texts, ", ");
}

}  // namespace

// The level forms may stand anywhere, since the ident and pid come before them; the journal's
// prefixes count only at the start. "app[12]: error: x" and "<3>x" match, "x <3>" does not.
bool IsErrorLine(std::string const& line) {
  for (char const* form : kErrorForms)
    if (line.find(form) != std::string::npos) return true;
  for (char const* form : kJournalErrorForms)
    if (line.rfind(form, 0) == 0) return true;
  return false;
}

DaemonHarness::DaemonHarness() {
  // Workers a daemon leaves behind become this process's children, to be found and reaped.
  BecomeSubreaper();
}

DaemonHarness::~DaemonHarness() {
  // Covers a test that returns early, for instance at a failed assertion, without calling Stop.
  KillGroup();
}

// Write files before the start: what appears in Dir() after Launch's listing is reported by Stop
// as left behind, and removed. An existing file is replaced.
std::string DaemonHarness::WriteFile(std::string const& name, std::string const& content) {
  std::string const path = File(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return path;
}

void DaemonHarness::UseActivation(ActivationSockets& sockets) {
  // Only the address is kept, so the sockets object must live until the last launch that uses it.
  activation_ = &sockets;
  if (sockets.Count() > 0) address_ = sockets.AddressOf(0);
}

Check DaemonHarness::Failure(std::string const& what) const {
  std::string message = what + "\n--- daemon log (standard error) ---\n" + Log();
  if (supervisor_ != nullptr) message += supervisor_->Dump();
  return Check::Fail(message);
}

// Common start of StartProgram, StartServer and StartFunction. A pass means only that the child
// was forked; whether it serves is for WaitReady to find out. A new launch is refused until the
// previous child has been reaped.
Check DaemonHarness::Launch(std::function<void()> const& runInChild) {
  if (pid_ > 0 && !reaped_) return Check::Fail("a daemon runs already (pid " + std::to_string(pid_) + ")");
  if (dir_.path().empty() || logDir_.path().empty()) return Check::Fail("no temporary directory could be made");
  // Taken before the fork, so that whatever the daemon creates counts as new in NewFilesInDir.
  filesAtStart_ = FilesIn(Dir());
  if (activation_ != nullptr && activation_->Count() > 0) address_ = activation_->AddressOf(0);
  // A READY=1 of an earlier start does not count for this one.
  readyBefore_ = supervisor_ != nullptr ? supervisor_->Count("READY=1") : 0;
  status_.reset();
  reaped_ = false;
  std::string const outPath = logDir_.File("stdout");
  std::string const errPath = logDir_.File("stderr");
  // O_APPEND makes the log of a restart follow the earlier one and keeps several writers from
  // overwriting each other. O_CLOEXEC closes these descriptors at an exec, while the copies made
  // by dup2 stay open.
  int const out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int const err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int const in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) {
    for (int fd : {out, err, in})
      if (fd >= 0) close(fd);
    return Check::Fail("the log files of the harness could not be opened in " + logDir_.path());
  }
  pid_t const pid = fork();
  if (pid == 0) {
    // A group of its own lets KillGroup reach the workers with one signal; pid_ then serves as the
    // group's id as well.
    setpgid(0, 0);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Lines in the level form ("ident[pid]: error: ..."), never the journal's prefixes.
    unsetenv("JOURNAL_STREAM");
    // The test itself may run under a supervisor, whose variables must not reach the daemon. The
    // test's entries, the supervisor and the activation follow in this order, so a later one can
    // set these variables anew.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDNAMES");
    for (std::string const& entry : env_) {
      // Splits at the first '=': "A=b=c" sets A to "b=c". An entry without '=' is skipped.
      auto const equals = entry.find('=');
      if (equals != std::string::npos) setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
    if (supervisor_ != nullptr) supervisor_->ApplyInChild();
    if (activation_ != nullptr) activation_->ApplyInChild();
    runInChild();
    // The child must not return into the test's code; _exit also skips the exit handlers and stdio
    // buffers copied from the parent.
    _exit(127);
  }
  close(out);
  close(err);
  close(in);
  if (pid < 0) return Check::Fail(std::string("fork failed: ") + strerror(errno));
  setpgid(pid, pid);  // as the child does: whichever comes first, the group exists before a signal to it
  pid_ = pid;
  return Check::Pass();
}

Check DaemonHarness::StartProgram(std::vector<std::string> const& argv) {
  if (argv.empty()) return Check::Fail("no program to start");
  Check started = Launch([&argv] {
    std::vector<char*> args;
    for (std::string const& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // No search in PATH: argv[0] must be a path. On success execv does not return.
    execv(args[0], args.data());
    // Descriptor 2 is already the harness's log, so this text shows up in the message of a failed
    // WaitReady.
    dprintf(2, "testkit: cannot execute %s: %s\n", args[0], strerror(errno));
    _exit(127);
  });
  return started;
}

// Takes the config by value and fills in only the keys the test left out, so the caller's object
// stays as it was.
Check DaemonHarness::StartServer(Json::Value config, std::function<void(int)> const& handler,
                                 std::function<void(SocketDaemon&)> const& setUp) {
  // The harness waits for the very process it forks and finds error lines by reading its standard
  // error; these defaults fit that. A value set by the test is kept.
  if (!config.isMember("daemonize")) config["daemonize"] = false;
  if (!config.isMember("log_stderr")) config["log_stderr"] = true;
  bool const tcp = config.isMember("sock_type") && config["sock_type"].asString() == "tcp";
  // Anything but "tcp" is treated as a Unix socket. Its default path lies in the harness's
  // directory, so a socket file left behind is noticed by Stop.
  if (!tcp && !config.isMember("sock_path")) config["sock_path"] = File("daemon.sock");
  if (!config.isMember("pid_path")) config["pid_path"] = File("daemon.pid");
  // With activation sockets the address is theirs, and the config's is not looked at.
  if (activation_ == nullptr) {
    if (tcp)
      address_ = Address::Tcp(config.isMember("sock_port") ? config["sock_port"].asInt() : 2266);
    else
      address_ = Address::Unix(config["sock_path"].asString());
  }
  return Launch([config, handler, setUp] {
    // Stays 1 when initialization fails or an exception is caught; only a daemon that reports
    // having served exits with 0, which Stop demands.
    int code = 1;
    try {
      SocketDaemon daemon{DaemonConfig(config)};
      daemon.Init();
      if (daemon.IsInitialized()) {
        daemon.onTaskHandler(handler);
        // Runs after Init and the setting of the handler, just before Run, so setUp can still
        // change the daemon.
        if (setUp) setUp(daemon);
        daemon.Run();
        code = daemon.HasServed() ? 0 : 1;
      }
    } catch (std::exception const& e) {
      dprintf(2, "testkit: the server threw: %s\n", e.what());
    }
    _exit(code);
  });
}

// The function's result becomes the exit status, of which waitpid's macros show the low 8 bits:
// 256 would read as 0. A standard exception gives 111.
Check DaemonHarness::StartFunction(std::function<int()> const& body) {
  return Launch([&body] {
    int code = 111;
    try {
      code = body();
    } catch (std::exception const& e) {
      dprintf(2, "testkit: the function threw: %s\n", e.what());
    }
    _exit(code);
  });
}

std::optional<int> DaemonHarness::WaitExit(milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (!reaped_) {
    // The kernel hands out an exit status only once, so it is stored here and later calls return
    // the stored one. An empty result means no daemon, or none that could be reaped in time.
    status_ = WaitForExit(pid_, timeout);
    reaped_ = status_.has_value();
  }
  return status_;
}

bool DaemonHarness::Running() const {
  return pid_ > 0 && !reaped_ && IsRunning(pid_);
}

// With a supervisor only its READY=1 counts, even if an address is set; otherwise an accepted
// connection does.
Check DaemonHarness::WaitReady(milliseconds timeout) {
  if (pid_ <= 0) return Check::Fail("no daemon was started");
  if (supervisor_ == nullptr && !address_.IsSet())
    return Check::Fail("nothing to wait for: neither a supervisor nor an address (UseSupervisor, ServeAt)");
  auto const serving = [&] {
    if (supervisor_ != nullptr) return supervisor_->Count("READY=1") > readyBefore_;
    // The probe is a real connection, closed at once, so the daemon may see a client that sends
    // nothing.
    int const fd = address_.Connect();
    if (fd >= 0) close(fd);
    return fd >= 0;
  };
  bool ended = false;
  bool const ready = WaitUntil(
      [&] {
        if (serving()) return true;
        // A zero timeout polls just once. A daemon that dies while starting thus fails the wait at
        // once, with its exit status, instead of using up the whole timeout.
        ended = WaitExit(milliseconds(0)).has_value();
        return ended;
      },
      timeout);
  if (ended)
    return Failure("the daemon (pid " + std::to_string(pid_) + ") ended before it was ready: " +
                   DescribeWaitStatus(*status_));
  if (!ready)
    return Failure("the daemon (pid " + std::to_string(pid_) + ") was not ready within " +
                   std::to_string(timeout.count()) + " ms (" +
                   (supervisor_ != nullptr ? "no READY=1" : "nothing accepted at " + address_.ToString()) + ")");
  return Check::Pass();
}

// Compares names only: a file that was there at the start and has been changed is not reported.
std::vector<std::string> DaemonHarness::NewFilesInDir() const {
  std::vector<std::string> added;
  for (std::string const& file : FilesIn(Dir()))
    if (filesAtStart_.count(file) == 0) added.push_back(file);
  return added;
}

void DaemonHarness::KillGroup() {
  if (pid_ <= 0) return;
  // The group's id cannot name another group while a member lives: signal it only then.
  if (!ProcessGroupMembers(pid_).empty()) kill(-pid_, SIGKILL);
  // A pid cannot be reused before it is reaped, so this hits the daemon itself; after reaping, the
  // number could belong to another process.
  if (!reaped_) kill(pid_, SIGKILL);
  WaitExit(std::chrono::seconds(5));
  // The group's other members (workers) are this process's children or orphans it adopted.
  WaitUntil(
      [&] {
        while (waitpid(-pid_, nullptr, WNOHANG) > 0) {
        }
        return ProcessGroupMembers(pid_).empty();
      },
      std::chrono::seconds(5));
}

// Gathers all problems instead of returning at the first, so that one message shows the whole
// state. A daemon that ended earlier gets no signal, but its exit status is judged all the same.
Check DaemonHarness::Stop(milliseconds timeout, int signo) {
  if (pid_ <= 0) return Check::Fail("no daemon was started");
  std::vector<std::string> problems;
  if (!reaped_) {
    kill(pid_, signo);
    if (!WaitExit(timeout)) problems.push_back("it did not end within " + std::to_string(timeout.count()) + " ms");
  }
  if (status_ && !(WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0))
    problems.push_back("it ended with " + DescribeWaitStatus(*status_) + ", not exit status 0");
  // A worker may still be on its way out for a moment after the daemon; whatever stays longer was left.
  std::vector<pid_t> left;
  WaitUntil(
      [&] {
        while (waitpid(-pid_, nullptr, WNOHANG) > 0) {
        }
        // Members that are not yet reaped but already dead are not listed, so only living
        // processes count as left.
        left = ProcessGroupMembers(pid_);
        return left.empty();
      },
      std::chrono::seconds(2));
  if (!left.empty()) problems.push_back("processes of its group were left: " + Pids(left));
  // Comes before the listing of files, since a process still alive could go on creating or
  // removing some.
  KillGroup();
  std::vector<std::string> const files = NewFilesInDir();
  if (!files.empty()) problems.push_back("files were left in " + Dir() + ": " + Join(files, ", "));
  for (std::string const& file : files) {
    std::error_code ignored;
    // Removed so that the next Launch does not list them as present at the start, which would hide
    // the same leftover in a second run.
    std::filesystem::remove_all(File(file), ignored);
  }
  // The log is appended to across launches, so error lines of an earlier run of this harness are
  // judged here again.
  std::vector<std::string> const errors = UnexpectedErrorLines();
  if (!errors.empty()) problems.push_back("it logged error lines the test did not expect:\n  " + Join(errors, "\n  "));
  if (problems.empty()) return Check::Pass();
  return Failure("the stop of the daemon (pid " + std::to_string(pid_) + ") failed: " + Join(problems, "; "));
}

std::vector<pid_t> DaemonHarness::Workers() const {
  // After the reaping the pid may name another process, whose children are not the daemon's
  // workers.
  if (pid_ <= 0 || reaped_) return {};
  return ChildrenOf(pid_);
}

Check DaemonHarness::KillWorkerAndWaitReplaced(int signo, milliseconds timeout) {
  std::vector<pid_t> const before = Workers();
  if (before.empty()) return Failure("the daemon has no worker process to kill");
  pid_t const victim = before.front();
  kill(victim, signo);
  bool const replaced = WaitUntil(
      [&] {
        std::vector<pid_t> const now = Workers();
        bool const gone = std::find(now.begin(), now.end(), victim) == now.end();
        bool const fresh = std::any_of(now.begin(), now.end(), [&](pid_t pid) {
          return std::find(before.begin(), before.end(), pid) == before.end();
        });
        // Needs all three: the victim gone, a pid not seen before, and no fewer workers. From {11,
        // 12} with 11 killed, {12} is not enough, {12, 13} is.
        return gone && fresh && now.size() >= before.size();
      },
      timeout);
  if (!replaced)
    return Failure("worker " + std::to_string(victim) + " was not replaced within " + std::to_string(timeout.count()) +
                   " ms (workers before: " + Pids(before) + "; now: " + Pids(Workers()) + ")");
  return Check::Pass();
}

// Reads the file afresh on each call, so it shows what has been written by now, by earlier
// launches too.
std::string DaemonHarness::Log() const {
  return ReadWhole(logDir_.File("stderr"));
}

std::vector<std::string> DaemonHarness::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Log());
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool DaemonHarness::WaitForLog(std::string const& fragment, milliseconds timeout) const {
  // Searches the whole log: a fragment already written by an earlier start ends the wait at once.
  return WaitUntil([&] { return Log().find(fragment) != std::string::npos; }, timeout);
}

// An error line is expected when it contains at least one of the registered fragments; it need not
// be equal to it.
std::vector<std::string> DaemonHarness::UnexpectedErrorLines() const {
  std::vector<std::string> unexpected;
  for (std::string const& line : LogLines()) {
    if (!IsErrorLine(line)) continue;
    bool const expected = std::any_of(expectedErrors_.begin(), expectedErrors_.end(),
                                      [&](std::string const& fragment) { return line.find(fragment) != std::string::npos; });
    if (!expected) unexpected.push_back(line);
  }
  return unexpected;
}

}  // namespace testkit
}  // namespace zantdaemon
