#include "host/consul.hpp"

#include <algorithm>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"

namespace klv::consulAPI {

Client::Client(const HttpClient& http, std::string addr, std::string token)
    : http_(http), addr_(std::move(addr)), token_(std::move(token)) {}

HttpRequest Client::request(std::string method, const std::string& key) const {
  HttpRequest r;
  r.method = std::move(method);
  r.url = addr_ + "/v1/kv/" + key;
  r.headers.emplace_back("X-Consul-Token", token_);
  return r;
}

Result<std::vector<KVItem>> Client::List(const std::string& prefix) const {
  HttpRequest r = request("GET", prefix);
  r.url += "?recurse=true";
  auto res = http_.send(r);
  if (!res) return res.error();
  if (res->status != 200) return std::vector<KVItem>{};
  auto doc = json::parse(res->body);
  if (!doc) return doc.error();
  if (!doc->is_array())
    return Error("json: cannot unmarshal " + json::typeName(*doc) + " into []KVPair");
  std::vector<KVItem> items;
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

Status Client::Put(const std::string& key, const std::string& value) const {
  HttpRequest r = request("PUT", key);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = value;
  auto res = http_.send(r);
  return res ? Status() : Status(res.error());
}

Status Client::Delete(const std::string& key) const {
  HttpRequest r = request("DELETE", key);
  r.headers.emplace_back("Content-Type", "application/json");
  auto res = http_.send(r);
  return res ? Status() : Status(res.error());
}

std::optional<std::string> keyOf(const std::string& path, const std::string& directory,
                                 const std::string& remote) {
  if (!strings::startsWith(path, directory)) return std::nullopt;
  return strings::replaceAll(remote + path.substr(directory.size()), "\\", "/");
}

Mirror::Mirror(model::Runtime& runtime, Client client)
    : runtime_(runtime), client_(std::move(client)), tasks_(runtime.executor) {}

Mirror::~Mirror() {
  flush();
  Timer retry;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    retry = std::move(retry_);
  }
  retry.cancel();
  tasks_.stop();
}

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
  if (!tasks_.spawn([this](std::stop_token) { drain(); })) {
    jobs_.clear();  // shutting down: nothing is sent any more
    draining_ = false;
  }
}

void Mirror::drain() {
  while (true) {
    Job job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) {
        draining_ = false;
        idle_.notify_all();
        return;
      }
      job = jobs_.front();
    }
    Status st = job.data ? client_.Put(job.key, *job.data) : client_.Delete(job.key);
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
    waiting_ = true;
    auto delay = backoff_;
    backoff_ = std::min(backoff_ * 2, kLastRetry);
    spent = std::move(retry_);
    retry_ = runtime_.timers.after(delay, [this] {
      {
        std::lock_guard lock(mu_);
        waiting_ = false;
      }
      if (!tasks_.spawn([this](std::stop_token) { drain(); })) {
        std::lock_guard lock(mu_);
        draining_ = false;
        idle_.notify_all();
      }
    });
    idle_.notify_all();
    return;  // still draining: the retry goes on
  }
}

void Mirror::flush() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return (!draining_ && jobs_.empty()) || waiting_; });
}

size_t Mirror::pending() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace klv::consulAPI
