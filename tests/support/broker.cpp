#include "support/broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace klv::test {

namespace fs = std::filesystem;

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

namespace {
bool accepting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}
}  // namespace

Broker::Broker() : Broker(Options{}) {}

Broker::Broker(Options options) : options_(std::move(options)) {
  // mosquitto started as root changes to its own user: everything it reads must be readable.
  fs::permissions(dir_.path(), fs::perms::all);
  port_ = freePort();
  if (options_.tls) makeCertificates();
  writeConfig();
  start();
}

Broker::~Broker() {
  stop();
}

std::string Broker::url() const {
  return std::string(options_.tls ? "ssl" : "tcp") + "://127.0.0.1:" + std::to_string(port_);
}

void makeCertificates(const fs::path& dir) {
  std::string d = dir.string();
  run("cd " + d +
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=klv-test-ca "
      "-keyout ca.key -out ca.crt >/dev/null 2>&1");
  run("cd " + d +
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key "
      "-out server.csr >/dev/null 2>&1");
  writeFile(dir / "san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run("cd " + d +
      " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
      "-days 2 -extfile san.ext -out server.crt >/dev/null 2>&1");
  for (const char* f : {"ca.crt", "server.crt", "server.key"})
    fs::permissions(dir / f,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

Certificates::Certificates() {
  makeCertificates(dir_.path());
}

void Broker::makeCertificates() {
  test::makeCertificates(dir_.path());
}

void Broker::writeConfig() {
  std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n";
  if (options_.username.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    conf += "allow_anonymous false\npassword_file " + (dir_ / "passwords").string() + "\n";
    writeFile(dir_ / "passwords", options_.username + ":" + options_.password + "\n");
    run("mosquitto_passwd -U " + (dir_ / "passwords").string());
    fs::permissions(dir_ / "passwords", fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read);
  }
  if (options_.tls) {
    conf += "cafile " + caFile() + "\ncertfile " + (dir_ / "server.crt").string() + "\nkeyfile " +
            (dir_ / "server.key").string() + "\n";
  }
  conf += "persistence false\nmax_queued_messages 100000\n";
  writeFile(dir_ / "mosquitto.conf", conf);
}

void Broker::start() {
  if (pid_ > 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    std::string conf = (dir_ / "mosquitto.conf").string();
    freopen((dir_ / "mosquitto.log").c_str(), "a", stderr);
    freopen("/dev/null", "w", stdout);
    execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500 && !accepting(port_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!accepting(port_))
    throw std::runtime_error("mosquitto did not start: " + readFile(dir_ / "mosquitto.log"));
}

void Broker::pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void Broker::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void Broker::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  kill(pid_, SIGCONT);  // a paused broker must run to end
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

SilentListener::SilentListener(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 128) != 0)
    throw std::runtime_error("silent listener: cannot listen on " + std::to_string(port));
}

SilentListener::~SilentListener() {
  close(fd_);
}

ClosingListener::ClosingListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 512) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("closing listener: cannot listen");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      close(c);
    }
  });
}

ClosingListener::~ClosingListener() {
  stop_.store(true);
  shutdown(fd_, SHUT_RDWR);
  thread_.join();
  close(fd_);
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

size_t openFiles() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace klv::test
