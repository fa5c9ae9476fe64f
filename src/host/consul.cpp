/*
 * Talks to a Consul key/value store over HTTP and mirrors local configuration changes into it.
 * Client builds each request from the store address, a key and the token, and turns the answers
 * into a Status or a list of items. Mirror maps a local file path to a store key with keyOf and
 * keeps one pending change per key. A single drain task on the runtime executor sends the queue,
 * and a failed send schedules a retry with a doubling delay instead of blocking. flush waits for
 * the queue to settle, and finish gives pending changes a bounded last try before stop ends all
 * work.
 */
#include "host/consul.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"

namespace klv::consulAPI {

// Only positive settings replace the defaults of Timeouts; zero or negative ones keep them.
Client::Timeouts Client::Timeouts::of(const config::Config& config) {
  Timeouts t;
  if (config.Consul.ConnectTimeout > 0)
    t.connect = std::chrono::seconds(config.Consul.ConnectTimeout);
  if (config.Consul.Timeout > 0) t.total = std::chrono::seconds(config.Consul.Timeout);
  return t;
}

Client::Client(const HttpClient& http, std::string addr, std::string token)
    : Client(http, std::move(addr), std::move(token), Timeouts()) {}

Client::Client(const HttpClient& http, std::string addr, std::string token, Timeouts timeouts)
    : http_(http), addr_(std::move(addr)), token_(std::move(token)), timeouts_(timeouts) {}

HttpRequest Client::request(std::string method, const std::string& key) const {
  HttpRequest r;
  r.method = std::move(method);
  r.url = addr_ + "/v1/kv/" + key;
  r.headers.emplace_back("X-Consul-Token", token_);
  r.connectTimeout = timeouts_.connect;
  r.timeout = timeouts_.total;
  return r;
}

// A transport failure is passed through, and any status outside 200 to 299 becomes an error naming
// the method, the key and the status line, or the bare code when no line was received.
Status Client::answered(const Result<HttpResponse>& res, const HttpRequest& request,
                        const std::string& key) {
  if (!res) return res.error();
  if (res->status < 200 || res->status > 299)
    return Error(
        fmt::format("consul: {} {}: the store answered {}", request.method, key,
                    res->statusLine.empty() ? std::to_string(res->status) : res->statusLine));
  return {};
}

Result<std::vector<KVItem>> Client::List(const std::string& prefix) const {
  HttpRequest r = request("GET", prefix);
  r.url += "?recurse=true";
  auto res = http_.send(r);
  if (!res) return res.error();
  // 404: no key under the prefix. Any other refusal (a bad token, a failing store) is a failure,
  // not an empty tree.
  if (res->status == 404) return std::vector<KVItem>{};
  if (res->status != 200) return answered(res, r, prefix).error();
  auto doc = json::parse(res->body);
  if (!doc) return doc.error();
  if (!doc->is_array())
    return Error("json: cannot unmarshal " + json::typeName(*doc) + " into []KVPair");
  std::vector<KVItem> items;
  // Each element must be an object with a Key and an optional base64 Value, and one bad element
  // fails the whole list; a missing Value leaves item.Value as it was constructed.
  for (const auto& e : *doc) {
    if (!e.is_object())
      return Error("json: cannot unmarshal " + json::typeName(e) + " into KVPair");
    KVItem item;
    json::Reader reader(e, "KVPair");
    reader.read("Key", item.Key);
    std::optional<std::string> encoded;
    reader.read("Value", encoded);
    if (!reader.ok()) return reader.status().error();
    if (encoded) {
      auto raw = crypto::base64Decode(*encoded);
      if (!raw) return Error("illegal base64 data in the value of " + item.Key);
      item.Value = std::move(*raw);
    }
    items.push_back(std::move(item));
  }
  return items;
}

Status Client::Put(const std::string& key, const std::string& value, std::stop_token stop) const {
  HttpRequest r = request("PUT", key);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = value;
  return answered(http_.send(r, stop), r, key);
}

Status Client::Delete(const std::string& key, std::stop_token stop) const {
  HttpRequest r = request("DELETE", key);
  r.headers.emplace_back("Content-Type", "application/json");
  return answered(http_.send(r, stop), r, key);
}

// "site" gives "site/", while "site/" and "" stay as they are.
std::string treePrefix(const std::string& remote) {
  if (remote.empty() || remote.back() == '/') return remote;
  return remote + "/";
}

// With directory "configs" and remote "site", "configs/3.globalid/1.json" gives
// "site/3.globalid/1.json" and "configs" itself gives "site"; "configs2/x" gives nullopt because
// the match does not end at a path boundary. Backslashes become slashes first.
std::optional<std::string> keyOf(const std::string& path, const std::string& directory,
                                 const std::string& remote) {
  if (!strings::startsWith(path, directory)) return std::nullopt;
  std::string rest = strings::replaceAll(path.substr(directory.size()), "\\", "/");
  // Under the directory as a path: what follows it begins a new part of the path.
  bool separated = rest.empty() || rest.front() == '/' ||
                   (!directory.empty() && (directory.back() == '/' || directory.back() == '\\'));
  if (!separated) return std::nullopt;
  size_t first = rest.find_first_not_of('/');
  rest = first == std::string::npos ? std::string() : rest.substr(first);
  std::string prefix = treePrefix(remote);
  if (rest.empty()) return prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1);
  return prefix + rest;
}

Mirror::Mirror(model::Runtime& runtime, Client client)
    : runtime_(runtime), client_(std::move(client)), tasks_(runtime.executor) {}

Mirror::~Mirror() {
  stop();
}

// Sets stopping_ so that a failing drain schedules no further retry, and cancels a pending retry
// outside the lock, because the retry's callback itself takes mu_.
void Mirror::stop() {
  Timer retry;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    retry = std::move(retry_);
  }
  retry.cancel();
  // Ends a request on its way (the HTTP client watches the stop token) and waits for the task.
  tasks_.stop();
}

// Paths outside the configured directory are ignored.
void Mirror::Save(const std::string& path, std::string data, Logger log, std::string failure) {
  auto key = keyOf(path, runtime_.config.Directory, runtime_.config.Remote);
  if (!key) return;
  enqueue(Job{*key, std::move(data), std::move(log), std::move(failure)});
}

void Mirror::Delete(const std::string& path, Logger log, std::string failure) {
  auto key = keyOf(path, runtime_.config.Directory, runtime_.config.Remote);
  if (!key) return;
  enqueue(Job{*key, std::nullopt, std::move(log), std::move(failure)});
}

// Every job gets a new version so drain can tell whether the job it sent was replaced while in
// flight; only one drain runs at a time, because draining_ stays true from the spawn until the
// queue empties, including while a retry waits.
void Mirror::enqueue(Job job) {
  std::lock_guard lock(mu_);
  job.version = ++versions_;
  // A change of a key that still waits replaces it, in its place.
  auto same =
      std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.key == job.key; });
  if (same != jobs_.end()) {
    *same = std::move(job);
  } else {
    jobs_.push_back(std::move(job));
  }
  if (draining_) return;
  draining_ = true;
  if (!tasks_.spawn([this](std::stop_token stop) { drain(stop); })) {
    jobs_.clear();  // shutting down: nothing is sent any more
    draining_ = false;
  }
}

// Sends a copy of the front job without holding mu_, while the job itself stays in the queue, so a
// newer change to the same key replaces it in its slot instead of queuing behind it.
void Mirror::drain(std::stop_token stop) {
  while (true) {
    Job job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty() || stop.stop_requested()) {
        draining_ = false;
        idle_.notify_all();
        return;
      }
      job = jobs_.front();
    }
    Status st = job.data ? client_.Put(job.key, *job.data, stop) : client_.Delete(job.key, stop);
    if (!st) job.log.error(job.failure, {{"error", st.message()}});
    Timer spent;  // the retry that started this run, let go outside the lock
    std::lock_guard lock(mu_);
    if (st) {
      backoff_ = kFirstRetry;
      // Sent; unless a newer change of the key came meanwhile, which goes next.
      if (!jobs_.empty() && jobs_.front().version == job.version) jobs_.pop_front();
      continue;
    }
    if (stopping_) {
      draining_ = false;
      idle_.notify_all();
      return;
    }
    // On failure the job stays at the front and draining_ stays true, and a timer restarts drain
    // after the back-off; successive delays are kFirstRetry, then twice that, then four times,
    // capped at kLastRetry.
    waiting_ = true;
    auto delay = backoff_;
    backoff_ = std::min(backoff_ * 2, kLastRetry);
    spent = std::move(retry_);
    // The callback clears waiting_ before spawning, and if the executor refuses the task, draining
    // ends and any waiters are woken.
    retry_ = runtime_.timers.after(delay, [this] {
      {
        std::lock_guard lock(mu_);
        waiting_ = false;
      }
      if (!tasks_.spawn([this](std::stop_token stop) { drain(stop); })) {
        std::lock_guard lock(mu_);
        draining_ = false;
        idle_.notify_all();
      }
    });
    // Wakes flush, which returns while a retry is waiting.
    idle_.notify_all();
    return;  // still draining: the retry goes on
  }
}

// Returns once no drain runs and the queue is empty or stopping has begun, or once sends are
// paused for a retry, so it never waits through a back-off.
void Mirror::flush() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return (!draining_ && (jobs_.empty() || stopping_)) || waiting_; });
}

// Returns how many changes are still unsent once all work has stopped.
size_t Mirror::finish(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  // A change waiting for its retry is tried now rather than after its back-off.
  Timer retry;
  {
    std::lock_guard lock(mu_);
    retry = std::move(retry_);
  }
  retry.cancel();  // a retry that was already running has started its attempt itself
  {
    std::unique_lock lock(mu_);
    backoff_ = kFirstRetry;  // failures from now on are tried again within the bound
    if (waiting_ && !stopping_) {
      waiting_ = false;
      lock.unlock();
      if (!tasks_.spawn([this](std::stop_token stop) { drain(stop); })) {
        std::lock_guard relock(mu_);
        draining_ = false;
      }
    }
  }
  {
    std::unique_lock lock(mu_);
    // Waits at most until the deadline; changes still queued then stay in jobs_ and are counted by
    // pending().
    idle_.wait_until(lock, deadline, [this] { return !draining_ && jobs_.empty(); });
  }
  stop();
  return pending();
}

size_t Mirror::pending() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace klv::consulAPI
