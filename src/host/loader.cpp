#include "host/loader.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/files.hpp"
#include "platform/strings.hpp"

namespace klv::loader {

namespace fs = std::filesystem;

namespace {

// The relative path a store key stands for, or nullopt when it would leave the directory.
std::optional<fs::path> safeRelative(std::string_view rest) {
  fs::path out;
  for (const auto& part : strings::split(rest, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\\') != std::string::npos ||
        part.find('\0') != std::string::npos)
      return std::nullopt;
    out /= part;
  }
  return out;
}

Status makeDirectories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(ec.message());
  ::chmod(dir.c_str(), 0700);  // the copy holds provider.json files: the owner's only
  return {};
}

constexpr std::string_view kCopyPrefix = "rem-";
constexpr std::string_view kCopyMarkerText = "klvmanager copy of the configuration store\n";

// A directory this service made as its copy of the store: a real directory (not a link) of this
// user, readable by the owner only, holding the marker file. The shared temporary directory is
// anybody's: a name alone proves nothing.
bool isOurCopy(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) return false;
  struct stat marker {};
  fs::path markerPath = dir / std::string(kCopyMarker);
  return ::lstat(markerPath.c_str(), &marker) == 0 && S_ISREG(marker.st_mode) &&
         marker.st_uid == ::geteuid();
}

// Copies of the store are named "rem-<pid>-XXXXXX". A process that was killed leaves its copy
// (provider.json files included); the copies of processes that no longer run are removed.
void removeStaleCopies(const Logger& log) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::temp_directory_path(), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!strings::startsWith(name, kCopyPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kCopyPrefix.size());
    auto pid = strings::parseUnsigned(rest.substr(0, rest.find('-')));
    if (!pid || *pid == 0 || static_cast<pid_t>(*pid) == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;  // still runs
    if (!isOurCopy(it->path())) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (!removed)
      log.info(
          fmt::format("removed the copy {} of a process that no longer runs", it->path().string()));
  }
}

}  // namespace

Loader::Loader(model::Runtime& runtime, const consulAPI::Client* store, consulAPI::Mirror* mirror)
    : runtime_(runtime), store_(store), mirror_(mirror), restartTask_(runtime.executor) {}

Loader::~Loader() {
  restartTask_.stop();
  Stop();
}

void Loader::startRestartTask() {
  // Refused only once the loader is being destroyed: no restart is taken any more then.
  (void)restartTask_.spawnThread([this](std::stop_token stop) {
    while (auto globalId = runtime_.reboot.receive(stop)) restart(*globalId);
  });
}

void Loader::restart(const std::string& globalId) {
  runtime_.log.with("subsystem", "loader").warn("Reboot");
  std::lock_guard lock(mu_);
  auto it = devices_.find(globalId);
  if (it == devices_.end()) return;
  std::string directory = it->second->Directory();
  it->second->Stop();
  it->second->Destroy();
  auto fresh = device::Device::New(runtime_, globalId, directory);
  if (auto st = fresh->Init(); !st) {
    // The directory went away: the old device is gone, the new one has nothing to run.
    devices_.erase(it);
    return;
  }
  it->second = std::move(fresh);
}

Status Loader::copyRemote(const Logger& log) {
  log.info(fmt::format("find remote config ID {}", runtime_.config.Remote));
  removeStaleCopies(log);
  std::string pattern = (fs::temp_directory_path() /
                         (std::string(kCopyPrefix) + std::to_string(::getpid()) + "-XXXXXX"))
                            .string();
  if (!::mkdtemp(pattern.data())) {
    std::string err = std::strerror(errno);
    log.fatal("error creating temp directory", {{"error", err}});
    return Error(err);
  }
  tempDir_ = pattern;
  if (auto st = files::write(fs::path(tempDir_) / std::string(kCopyMarker),
                             std::string(kCopyMarkerText), 0600);
      !st) {
    log.fatal(fmt::format("error creating temp file {}", tempDir_), {{"error", st.message()}});
    return st;
  }
  // The tree is listed as a path: "sites/a" holds "sites/a/..." but never "sites/ab/...".
  std::string prefix = consulAPI::treePrefix(runtime_.config.Remote);
  std::vector<consulAPI::KVItem> items;
  if (!store_) {
    log.error("fatal error getting remote: no store configured");
  } else if (auto listed = store_->List(prefix); !listed) {
    log.error(fmt::format("fatal error getting remote: {}", listed.message()));
  } else {
    items = std::move(*listed);
  }
  for (const auto& item : items) {
    std::string_view rest = item.Key;
    if (!strings::startsWith(rest, prefix)) continue;  // not of this tree
    rest.remove_prefix(prefix.size());
    auto relative = safeRelative(rest);
    if (!relative) {
      log.error(
          fmt::format("refusing store key {}: it leaves the configuration directory", item.Key));
      continue;
    }
    if (relative->empty()) continue;
    fs::path target = fs::path(tempDir_) / *relative;
    if (!rest.empty() && rest.back() == '/') {
      // A folder entry of the store.
      if (auto st = makeDirectories(target); !st) {
        log.fatal(fmt::format("error creating temp directory {}", target.string()),
                  {{"error", st.message()}});
        return st;
      }
      continue;
    }
    if (auto st = makeDirectories(target.parent_path()); !st) {
      log.fatal(fmt::format("error creating temp directory {}", target.parent_path().string()),
                {{"error", st.message()}});
      return st;
    }
    if (auto st = files::write(target, item.Value.value_or(""), 0600); !st) {
      log.fatal(fmt::format("error creating temp file {}", target.string()),
                {{"error", st.message()}});
      return st;
    }
  }
  runtime_.config.Directory = tempDir_;
  return {};
}

Status Loader::Start() {
  Logger log = runtime_.log.with("subsystem", "loader");
  if (!runtime_.config.Remote.empty()) {
    if (auto st = copyRemote(log); !st) return st;
  }
  auto entries = files::list(runtime_.config.Directory);
  if (!entries) {
    log.fatal(fmt::format("fatal error getting files lists: {}", entries.message()));
    return entries.error();
  }
  std::lock_guard lock(mu_);
  devices_.clear();
  for (const auto& entry : *entries) {
    std::string lower = strings::lower(entry.name);
    log.debug(fmt::format("found directory {}", lower));
    if (!entry.directory || !strings::endsWith(lower, ".globalid")) continue;
    std::string globalId = lower.substr(0, lower.size() - std::string(".globalid").size());
    std::string path = (fs::path(runtime_.config.Directory) / entry.name).string();
    auto dev = device::Device::New(runtime_, globalId, path);
    if (auto st = dev->Init(); !st) return st;
    devices_[globalId] = std::move(dev);
  }
  Phase loading = Phase::loading;
  phase_.compare_exchange_strong(loading, Phase::running);  // unless a stop came meanwhile
  return {};
}

void Loader::Stop() {
  phase_ = Phase::stopping;
  std::map<std::string, device::DevicePtr> devices;
  {
    std::lock_guard lock(mu_);
    devices.swap(devices_);
    if (devices.empty() && tempDir_.empty()) return;
    stopAll(devices);
  }
  devices.clear();
  if (!tempDir_.empty()) removeCopy();
}

void Loader::removeCopy() {
  Logger log = runtime_.log.with("subsystem", "loader");
  size_t unsent = 0;
  if (mirror_)
    unsent = mirror_->finish(
        std::chrono::seconds(std::max<int64_t>(runtime_.config.Consul.ShutdownWait, 0)));
  if (unsent > 0) {
    // The copy holds what the store did not take: kept, and unmarked so no start removes it.
    std::error_code ec;
    fs::remove(fs::path(tempDir_) / std::string(kCopyMarker), ec);
    log.error(fmt::format("the store did not take {} change(s): the configuration is kept in {}",
                          unsent, tempDir_),
              {{"directory", tempDir_}});
    tempDir_.clear();
    return;
  }
  std::error_code ec;
  fs::remove_all(tempDir_, ec);
  if (ec) log.error("error removing directory", {{"error", ec.message()}});
  tempDir_.clear();
}

// Every device side by side, each on a thread of its own: a device that waits (an exchange being
// ended, a connect in progress) holds up no other, so shutdown takes about as long as the
// slowest device rather than the sum in batches; and the waits occupy no executor thread that
// the callbacks they wait for may need.
void Loader::stopAll(const std::map<std::string, device::DevicePtr>& devices) {
  auto stop = [](const device::DevicePtr& dev) {
    dev->Stop();
    dev->Destroy();
  };
  std::vector<std::thread> threads;
  threads.reserve(devices.size());
  for (const auto& [id, dev] : devices) {
    try {
      threads.emplace_back(stop, dev);
    } catch (const std::system_error&) {
      stop(dev);  // no thread to be had: this one in turn
    }
  }
  for (auto& t : threads) t.join();
}

std::string Loader::notReady() const {
  switch (phase_.load()) {
    case Phase::loading:
      return "devices are starting";
    case Phase::stopping:
      return "shutting down";
    case Phase::running:
      break;
  }
  std::map<std::string, device::DevicePtr> devices;
  {
    // The lock is held across a device's rebuild: a probe answers at once rather than wait.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock) return "a device is restarting";
    devices = devices_;
  }
  for (const auto& [id, dev] : devices) {
    auto channel = dev->Channel();
    if (!channel) return fmt::format("device {}: no control channel", id);
    if (!channel->IsConnected()) return fmt::format("device {}: control channel not connected", id);
  }
  return "";
}

std::vector<std::string> Loader::globalIds() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, dev] : devices_) out.push_back(id);
  return out;
}

device::DevicePtr Loader::device(const std::string& globalId) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(globalId);
  return it == devices_.end() ? nullptr : it->second;
}

}  // namespace klv::loader
