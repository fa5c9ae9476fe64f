// Runs the service binary itself: command line, stop run, exit codes, log file, emergency mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/version.hpp"
#include "support/broker.hpp"
#include "support/fake_consul.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// exitCode stays -1 unless the process exited normally; a signal or the timeout kill leaves it at
// -1. out and err are the texts the process wrote to standard output and standard error.
struct Run {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Forks and runs KLV_BINARY in cwd, with standard output and error redirected to stdout.txt and
// stderr.txt there. The parent keeps only the pid, which signal and wait use. wait is what reaps
// the child.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const fs::path& cwd)
      : cwd_(cwd) {
    pid_ = fork();
    if (pid_ == 0) {
      // The working directory changes first, so the relative freopen targets and every relative
      // path the service uses resolve inside cwd.
      fs::current_path(cwd);
      freopen("stdout.txt", "w", stdout);
      freopen("stderr.txt", "w", stderr);
      std::vector<std::string> envText;
      // The environment is built from scratch: only these four variables pass through from the
      // test's own, then the test's map is added. KLV_ settings of the surrounding shell therefore
      // never reach the service.
      for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "HOME"}) {
        if (const char* v = getenv(keep)) envText.push_back(std::string(keep) + "=" + v);
      }
      for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
      // Services of tests that run side by side must not meet on the metrics port.
      if (!env.count("KLV_METRICS")) envText.push_back("KLV_METRICS=127.0.0.1:0");
      // execve takes mutable char* arrays ending in nullptr. The strings belong to args and
      // envText, which live until execve replaces the process image.
      std::vector<char*> argv{const_cast<char*>(KLV_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : envText) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(KLV_BINARY, argv.data(), envp.data());
      // Reached only if execve fails. 127 is the shell's usual code for a command that could not
      // run, and _exit skips the stream flushes and exit handlers copied from the parent.
      _exit(127);
    }
  }

  void signal(int sig) { kill(pid_, sig); }

  // Polls with WNOHANG every 10 ms. Past the deadline it sends SIGKILL and reaps the child, so
  // WIFEXITED is false and exitCode stays -1. The output files are read only after the child has
  // ended.
  Run wait(std::chrono::milliseconds timeout = 30000ms) {
    Run run;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.out = test::readFile(cwd_ / "stdout.txt");
    run.err = test::readFile(cwd_ / "stderr.txt");
    return run;
  }

 private:
  fs::path cwd_;
  pid_t pid_ = -1;
};

Run runToEnd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const fs::path& cwd) {
  return Process(args, env, cwd).wait();
}

// Expects exit code 0 for -h, and 2 both for an unknown flag and for a boolean flag given a value
// that is not a boolean.
TEST(Service, CommandLineExitCodes) {
  test::TempDir dir;
  auto help = runToEnd({"-h"}, {}, dir.path());
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.err.find("-use-log-file"), std::string::npos);
  auto bad = runToEnd({"-bogus"}, {}, dir.path());
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_EQ(runToEnd({"-debug=perhaps"}, {}, dir.path()).exitCode, 2);

  // The version is answered even where the configuration would stop the service, and starts
  // nothing; a bad line still fails as one.
  const std::string expected = "klvmanager " + std::string(version::Text()) + "\n";
  // Both the single-dash form and the double-dash-with-value form are tried. Each runs with
  // KLV_THREADS=0, which alone would make a normal start exit with 1.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-version"}, {"--version=true"}}) {
    auto v = runToEnd(args, {{"KLV_THREADS", "0"}}, dir.path());
    EXPECT_EQ(v.exitCode, 0) << args[0];
    EXPECT_EQ(v.out, expected) << args[0];
    EXPECT_EQ(v.err, "") << args[0];
  }
  EXPECT_EQ(runToEnd({"-version", "-bogus"}, {}, dir.path()).exitCode, 2);
  EXPECT_FALSE(fs::exists(dir / "logfile.log"));
}

// The stop run exits 0 in each case. EXIT_STATUS 10 writes no alarm record, while EXIT_STATUS 1
// and an unset EXIT_STATUS each append one line, giving two lines in all.
TEST(Service, StopRunRecordsAbnormalEnds) {
  test::TempDir dir;
  EXPECT_EQ(runToEnd({"-stop"}, {{"EXIT_STATUS", "10"}}, dir.path()).exitCode, 0);
  EXPECT_FALSE(fs::exists(dir / "alarm.txt"));
  EXPECT_EQ(runToEnd({"--stop"}, {{"EXIT_STATUS", "1"}}, dir.path()).exitCode, 0);
  EXPECT_EQ(runToEnd({"-stop=true"}, {}, dir.path()).exitCode, 0);
  auto text = test::readFile(dir / "alarm.txt");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_FALSE(fs::exists(dir / "logfile.log"));  // the stop run opens no log file
}

// The configuration error appears on standard error, whereas the missing directory is reported in
// logfile.log. Both runs exit with 1.
TEST(Service, FatalStartFailuresExitWithOne) {
  test::TempDir dir;
  auto threads = runToEnd({}, {{"KLV_THREADS", "0"}}, dir.path());
  EXPECT_EQ(threads.exitCode, 1);
  EXPECT_NE(threads.err.find("Failed to load configs"), std::string::npos);
  EXPECT_NE(threads.err.find("Threads is required, but blank"), std::string::npos);

  auto missing = runToEnd({}, {{"KLV_DIRECTORY", "absent"}}, dir.path());
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(test::readFile(dir / "logfile.log").find("fatal error getting files lists"),
            std::string::npos);
}

TEST(Service, RunsUntilASignalAndShutsDownCleanly) {
  test::TempDir dir;
  fs::create_directories(dir / "configs" / "d1.globalid");
  test::writeFile(dir / "configs" / "d1.globalid" / "0001.json",
                  R"({"code":"boiler","algorithm":"monitor","index":1})");
  // Five crash records within the last minute switch emergency mode on, even against the flag.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string records;
  // Timestamps are whole seconds since the epoch: now, now-1 … now-4, one per line.
  for (int i = 0; i < 5; ++i) records += std::to_string(now - i) + "\n";
  test::writeFile(dir / "alarm.txt", records);

  Process p({"-emergency=false"}, {{"KLV_DIRECTORY", "configs"}}, dir.path());
  ASSERT_TRUE(test::eventually(
      [&] {
        return test::readFile(dir / "logfile.log").find("emergency mode detected") !=
               std::string::npos;
      },
      20000ms));
  p.signal(SIGTERM);
  auto run = p.wait();
  EXPECT_EQ(run.exitCode, 0);
  std::string log = test::readFile(dir / "logfile.log");
  EXPECT_NE(log.find("shutting down the application"), std::string::npos);
  // The start line, with its OS and version fields, appears on standard error and never in the log
  // file.
  EXPECT_EQ(log.find("start application"), std::string::npos);
  EXPECT_NE(run.err.find("start application ("), std::string::npos);
  EXPECT_NE(run.err.find("OS=linux"), std::string::npos);
  EXPECT_NE(run.err.find("version=" + std::string(version::Text())), std::string::npos) << run.err;
  // Emergency mode loads no equipment, so the file was not completed.
  EXPECT_EQ(test::readFile(dir / "configs" / "d1.globalid" / "0001.json"),
            R"({"code":"boiler","algorithm":"monitor","index":1})");
}

// The service keeps running until signalled. The error about the non-https address is logged once,
// at error level.
TEST(Service, AnUpdateAddressThatIsNotHttpsLeavesTheServiceRunning) {
  test::TempDir dir;
  fs::create_directories(dir / "configs");
  Process p({}, {{"KLV_DIRECTORY", "configs"}, {"KLV_UPDATEURL", "http://updates.example.org"}},
            dir.path());
  ASSERT_TRUE(test::eventually(
      [&] {
        return test::readFile(dir / "logfile.log").find("self-update is off") != std::string::npos;
      },
      20000ms));
  p.signal(SIGTERM);
  auto run = p.wait();
  EXPECT_EQ(run.exitCode, 0);
  std::string log = test::readFile(dir / "logfile.log");
  size_t first = log.find("self-update is off");
  EXPECT_EQ(log.find("self-update is off", first + 1), std::string::npos);  // said once
  // Cuts out the line holding the first match, from just after the previous newline. If the match
  // is on the first line, rfind gives npos and npos + 1 wraps to 0, which is still the right
  // start.
  std::string line = log.substr(log.rfind('\n', first) + 1);
  line = line.substr(0, line.find('\n'));
  EXPECT_NE(line.find("level=error"), std::string::npos) << line;
  EXPECT_NE(line.find("UpdateUrl must be an https:// address"), std::string::npos) << line;
}

TEST(Service, WithoutLogFileEverythingGoesToStandardError) {
  test::TempDir dir;
  fs::create_directories(dir / "configs");
  // The debugging-mode-disabled record on stderr.txt marks the service as running. SIGINT must
  // stop it with exit code 0, like SIGTERM.
  Process p({"-use-log-file=false"}, {{"KLV_DIRECTORY", "configs"}}, dir.path());
  ASSERT_TRUE(test::eventually(
      [&] {
        return test::readFile(dir / "stderr.txt").find("debugging mode disabled") !=
               std::string::npos;
      },
      20000ms));
  p.signal(SIGINT);
  auto run = p.wait();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(fs::exists(dir / "logfile.log"));
  EXPECT_NE(run.err.find("no use log file"), std::string::npos);
}

// A broker password written in the URL of a plain provider never reaches the log file, at any
// level, whatever the connection failure prints.
TEST(Service, CredentialsNeverReachTheLogFile) {
  test::TempDir dir;
  const std::string secret = "Sup3rS3cretPw";
  // The port is free and nothing listens on it, so the connection fails and a record that could
  // print the URL is written.
  std::string url = "tcp://klvuser:" + secret + "@127.0.0.1:" + std::to_string(test::freePort());
  fs::create_directories(dir / "configs" / "d1.globalid");
  // The password appears both inside the URL and as a variable of its own, so both ways into the
  // log are covered.
  test::writeFile(
      dir / "configs" / "d1.globalid" / "0002.json",
      R"({"code":"broker","algorithm":"provider_mqtt_basic","index":2,"variables":{"url":{"name":"url","type":"string","value":")" +
          url + R"("},"password":{"name":"password","type":"string","value":")" + secret +
          R"("}}})");
  Process p({"-debug"}, {{"KLV_DIRECTORY", "configs"}, {"KLV_DIAGNOSTICS", "127.0.0.1:0"}},
            dir.path());
  ASSERT_TRUE(test::eventually(
      [&] {
        return test::readFile(dir / "logfile.log").find("error connect to mqtt") !=
               std::string::npos;
      },
      20000ms));
  p.signal(SIGTERM);
  auto run = p.wait();
  EXPECT_EQ(run.exitCode, 0);
  std::string log = test::readFile(dir / "logfile.log");
  // The user name stays and the password part becomes ***, so the URL is masked rather than
  // dropped.
  EXPECT_NE(log.find("klvuser:***@127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(run.out.find(secret), std::string::npos);
  EXPECT_EQ(run.err.find(secret), std::string::npos);
}

// SIGTERM while the store holds a write unanswered: shutdown ends within Consul.ShutdownWait,
// and the copy that holds the change the store did not take is kept, its path logged.
TEST(Service, AStoreThatNeverAnswersDoesNotHoldShutdown) {
  test::TempDir dir;
  // TMPDIR points into the test's directory, so the kept copy can be counted on its own.
  fs::create_directories(dir / "tmp");
  test::FakeConsul consul;
  consul.put("sites/a/d1.globalid/0001.json",
             R"({"code":"boiler","algorithm":"monitor","index":1})");
  consul.holdWrites();
  // A ShutdownWait of 2 s keeps shutdown well inside wait's 30 s default. Otherwise the child
  // would be killed and exitCode would stay -1.
  Process p({},
            {{"KLV_REMOTE", "sites/a"},
             {"KLV_CONSUL_ADDR", consul.address()},
             {"KLV_CONSUL_SHUTDOWNWAIT", "2"},
             {"TMPDIR", (dir / "tmp").string()}},
            dir.path());
  // The completed equipment file is being mirrored, and the store never answers.
  ASSERT_TRUE(test::eventually([&] { return consul.writesSeen() > 0; }, 20000ms));
  p.signal(SIGTERM);
  auto run = p.wait();
  EXPECT_EQ(run.exitCode, 0);
  std::string log = test::readFile(dir / "logfile.log");
  auto at = log.find("the configuration is kept in ");
  ASSERT_NE(at, std::string::npos) << log;
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(dir / "tmp")) kept.push_back(e.path());
  // Exactly one entry exists, the kept copy, and its path must appear in the log after the kept-in
  // message.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(log.find(kept[0].string(), at), std::string::npos);
  EXPECT_NE(test::readFile(kept[0] / "d1.globalid" / "0001.json").find("sendingPeriod"),
            std::string::npos);
}

// The notification socket a systemd would listen on: collects what the service sends.
class NotifySocket {
 public:
  // Binds a datagram Unix socket at path and starts a reader thread that records each message with
  // its arrival time. The 50 ms receive timeout lets the loop see stop_ even when nothing arrives.
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval wait{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A timeout gives -1 and an empty datagram gives 0; both are skipped so that stop_ is
        // checked again.
        if (n <= 0) continue;
        std::lock_guard lock(mu_);
        messages_.emplace_back(std::chrono::steady_clock::now(), std::string(buf, n));
      }
    });
  }
  // The reader leaves within one 50 ms timeout after stop_ is set. The socket closes only after
  // join, so the thread never reads a closed descriptor.
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  // Counts the datagrams whose whole text equals message. The lock is needed because the reader
  // thread appends at the same time.
  size_t count(const std::string& message) const {
    std::lock_guard lock(mu_);
    return std::count_if(messages_.begin(), messages_.end(),
                         [&](const auto& m) { return m.second == message; });
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
  // Atomic because the destructor writes it while the reader thread reads it.
  std::atomic<bool> stop_{false};
  // mutable so that the const count can lock it.
  mutable std::mutex mu_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> messages_;
  std::thread reader_;
};

// Run as systemd runs it: readiness once the device is up, watchdog pings at half the interval
// asked for, stopping at the signal; records written to the journal's stream carry their
// priority and no time, while the log file keeps its form.
TEST(Service, UnderSystemdItNotifiesAndWritesForTheJournal) {
  test::TempDir dir;
  test::Broker broker;
  fs::create_directories(dir / "configs" / "d1.globalid");
  test::writeFile(dir / "configs" / "d1.globalid" / "provider.json",
                  R"({"type":"MQTT","url":")" + broker.url() + R"("})");
  // Bound before the child starts, so no notification is sent before anyone listens.
  NotifySocket notify(dir / "notify.sock");
  ASSERT_TRUE(notify.bound());
  // Standard error is the journal's stream (the child's freopen keeps the file's inode).
  test::writeFile(dir / "stderr.txt", "");
  // The device and inode of stderr.txt form JOURNAL_STREAM below, which tells the service that its
  // standard error is the journal's stream.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "stderr.txt").c_str(), &st), 0);
  // Chosen in advance because the test must know the diagnostics port to query it.
  int port = test::freePort();
  Process p({"-debug"},
            {{"KLV_DIRECTORY", "configs"},
             {"KLV_DIAGNOSTICS", "127.0.0.1:" + std::to_string(port)},
             {"NOTIFY_SOCKET", (dir / "notify.sock").string()},
             {"WATCHDOG_USEC", "400000"},
             {"JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)}},
            dir.path());
  ASSERT_TRUE(test::eventually([&] { return notify.count("READY=1") == 1; }, 20000ms));
  // Pings every 200 ms while healthy.
  size_t pings = notify.count("WATCHDOG=1");
  EXPECT_TRUE(test::eventually([&] { return notify.count("WATCHDOG=1") >= pings + 3; }, 3000ms));
  HttpClient http;
  auto get = [&](const std::string& path) {
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    auto res = http.send(r);
    return res ? std::to_string(res->status) + " " + res->body : res.message();
  };
  EXPECT_EQ(get("/healthz"), "200 ok\n");
  // /readyz is polled because the device's control channel may still be connecting.
  EXPECT_TRUE(test::eventually([&] { return get("/readyz") == "200 ok\n"; })) << get("/readyz");
  EXPECT_EQ(notify.count("STOPPING=1"), 0u);

  p.signal(SIGTERM);
  auto run = p.wait();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(notify.count("STOPPING=1"), 1u);
  EXPECT_EQ(notify.count("READY=1"), 1u);

  // Before the log file opens, records go to standard error: the journal's form.
  auto at = run.err.find("start application (");
  ASSERT_NE(at, std::string::npos) << run.err;
  // Takes the text from just after the newline before the match. The line must open with <6>, the
  // syslog priority for info, before level=info.
  std::string line = run.err.substr(run.err.rfind('\n', at) + 1);
  EXPECT_EQ(line.rfind("<6>level=info msg=\"start application (", 0), 0u) << line;
  // The log file keeps its own form: each line stamped, none with a priority.
  std::string log = test::readFile(dir / "logfile.log");
  ASSERT_NE(log.find("shutting down the application"), std::string::npos);
  // Each log-file line must start with a timestamp that has milliseconds and a UTC offset, then
  // level= and msg=, with no <n> priority in front.
  const std::regex stamped(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d level=\w+ msg=.*$)");
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, stamped)) << l;
}

}  // namespace
}  // namespace klv
