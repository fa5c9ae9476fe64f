#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "model/runtime.hpp"
#include "platform/http_client.hpp"
#include "platform/task_group.hpp"
#include "platform/timer_service.hpp"

namespace klv::consulAPI {

// One key of the store with its value (null for a key without value).
struct KVItem {
  std::string Key;
  std::optional<std::string> Value;
};

// The three requests the service makes of a Consul key-value store.
class Client {
 public:
  // Every request is bounded: a store that accepts the connection and never answers fails the
  // request after `total`.
  struct Timeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds total{30000};
    // From the service configuration (seconds; zero or less: the defaults above).
    static Timeouts of(const config::Config& config);
  };

  Client(const HttpClient& http, std::string addr, std::string token);
  Client(const HttpClient& http, std::string addr, std::string token, Timeouts timeouts);

  // Every key under `prefix`; 404 (no such key) gives an empty list, any other answer but 200 an
  // error.
  Result<std::vector<KVItem>> List(const std::string& prefix) const;
  // Fail on the transport, on the time-outs, on `stop`, and on any answer but 2xx: a refused
  // write is a failure, not a success.
  Status Put(const std::string& key, const std::string& value, std::stop_token stop = {}) const;
  Status Delete(const std::string& key, std::stop_token stop = {}) const;

 private:
  HttpRequest request(std::string method, const std::string& key) const;
  // A failure unless the request went through and the store answered 2xx.
  static Status answered(const Result<HttpResponse>& res, const HttpRequest& request,
                         const std::string& key);

  const HttpClient& http_;
  std::string addr_;
  std::string token_;
  Timeouts timeouts_;
};

// The listing prefix of the tree `remote` names: `remote` as a path, ending in "/", so that
// "sites/a" holds "sites/a/..." and never "sites/ab/...".
std::string treePrefix(const std::string& remote);

// The store key of a local path under the configuration directory; nullopt outside it (a path
// is under the directory only as a path: "/tmp/rem1" does not hold "/tmp/rem10/x").
std::optional<std::string> keyOf(const std::string& path, const std::string& directory,
                                 const std::string& remote);

// Mirrors writes and deletions under the configuration directory to the store, in order, on
// one background task; the callers never wait. A change the store did not take is kept and sent
// again (after 1 s, doubling up to 30 s) until it goes through or the process stops, so that a
// change answered with success is not lost at the next start from the store; while it waits, a
// newer change of the same key replaces it.
class Mirror final : public model::ConfigMirror {
 public:
  Mirror(model::Runtime& runtime, Client client);
  ~Mirror() override;

  void Save(const std::string& path, std::string data, Logger log, std::string failure) override;
  void Delete(const std::string& path, Logger log, std::string failure) override;
  // Waits until every queued change has been sent, or waits for a retry (tests).
  void flush();
  // Shutdown: a change waiting for its retry is sent at once, and the queue is sent for at most
  // `bound`; then the mirror stops (a request on its way is abandoned, nothing more is sent).
  // Returns how many changes the store has not taken.
  size_t finish(std::chrono::milliseconds bound);
  size_t pending() const;

  static constexpr std::chrono::milliseconds kFirstRetry{1000};
  static constexpr std::chrono::milliseconds kLastRetry{30000};

 private:
  struct Job {
    std::string key;
    std::optional<std::string> data;  // none: delete the key
    Logger log;
    std::string failure;
    uint64_t version = 0;
  };
  void enqueue(Job job);
  void drain(std::stop_token stop);
  void stop();

  model::Runtime& runtime_;
  Client client_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  uint64_t versions_ = 0;
  bool draining_ = false;
  bool waiting_ = false;  // a failed change waits for its retry
  bool stopping_ = false;
  std::chrono::milliseconds backoff_ = kFirstRetry;
  Timer retry_;
  TaskGroup tasks_;
};

}  // namespace klv::consulAPI
