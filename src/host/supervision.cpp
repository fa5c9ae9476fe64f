#include "host/supervision.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace klv::supervision {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

std::optional<microseconds> watchdogFromEnvironment() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  // A day at most: a larger value (or one past the signed range) would overflow the deadlines.
  constexpr uint64_t kDay = 86'400'000'000ULL;
  return microseconds(static_cast<int64_t>(std::min(usec, kDay)));
}

// The address NOTIFY_SOCKET names: an absolute path, or "@name" in the abstract namespace.
std::optional<std::pair<sockaddr_un, socklen_t>> notifyAddress(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@') ||
      name.size() > sizeof(addr.sun_path) || name.find('\0') != std::string::npos)
    return std::nullopt;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  size_t length = offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/' ? 1 : 0);
  if (length > sizeof(addr)) length = sizeof(addr);  // a path of the full size has no terminator
  return std::make_pair(addr, static_cast<socklen_t>(length));
}

}  // namespace

Systemd::Systemd() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  socket_ = socket ? socket : "";
  watchdog_ = watchdogFromEnvironment();
  patience_ = kPatience;
}

Systemd::Systemd(std::string notifySocket, std::optional<microseconds> watchdog,
                 milliseconds patience)
    : socket_(std::move(notifySocket)), watchdog_(watchdog), patience_(patience) {}

bool Systemd::send(std::string_view state) const {
  if (socket_.empty()) return false;  // not under systemd: nothing to tell, and nothing to log
  auto address = notifyAddress(socket_);
  if (!address) return false;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool sent = false;
  // Connected, so that a full receiver makes the socket wait for room rather than fail the send.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->first), address->second) == 0) {
    auto deadline = std::chrono::steady_clock::now() + patience_;
    for (;;) {
      ssize_t n = ::send(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent = static_cast<size_t>(n) == state.size();
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      auto left = duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    }
  }
  ::close(fd);
  return sent;
}

Liveness::Options livenessFor(std::optional<microseconds> watchdog) {
  Liveness::Options options;
  if (!watchdog) return options;
  milliseconds interval = std::max(duration_cast<milliseconds>(*watchdog), milliseconds(4));
  options.bound = std::min(options.bound, interval);
  options.interval = std::min(options.interval, options.bound / 4);
  return options;
}

Notifier::Notifier(ServiceManager& manager, TimerService& timers, const Liveness& liveness,
                   Logger log)
    : manager_(manager), timers_(timers), liveness_(liveness), log_(std::move(log)) {}

Notifier::~Notifier() {
  stopWatchdog();
}

void Notifier::startWatchdog() {
  auto interval = manager_.watchdogInterval();
  if (!interval) return;
  milliseconds half = std::max(duration_cast<milliseconds>(*interval) / 2, milliseconds(1));
  Timer pings = timers_.every(half, [this] { ping(); });
  Timer before;
  {
    std::lock_guard lock(mu_);
    before = std::move(pings_);
    pings_ = std::move(pings);
  }
  before.cancel();
  ping();  // the first at once: the manager counts from the start
}

void Notifier::stopWatchdog() {
  Timer pings;
  {
    std::lock_guard lock(mu_);
    pings = std::move(pings_);
  }
  pings.cancel();  // waits for a ping in progress, with no lock held
}

void Notifier::ping() {
  Liveness::Verdict verdict = liveness_.check();
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = withheld_ == verdict.alive;
    withheld_ = !verdict.alive;
  }
  if (!verdict.alive) {
    if (changed) log_.error("watchdog pings withheld", {{"error", verdict.reason}});
    return;
  }
  if (changed) log_.warn("watchdog pings resumed");
  manager_.notify("WATCHDOG=1");
}

void Notifier::ready() {
  {
    std::lock_guard lock(mu_);
    if (ready_) return;
    ready_ = true;
  }
  manager_.notify("READY=1");
}

void Notifier::stopping() {
  manager_.notify("STOPPING=1");
}

}  // namespace klv::supervision
