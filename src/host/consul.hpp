#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/runtime.hpp"
#include "platform/http_client.hpp"
#include "platform/task_group.hpp"

namespace klv::consulAPI {

// One key of the store with its value (null for a key without value).
struct KVItem {
  std::string Key;
  std::optional<std::string> Value;
};

// The three requests the service makes of a Consul key-value store.
class Client {
 public:
  Client(const HttpClient& http, std::string addr, std::string token);

  // Every key under `prefix`. A status other than 200 gives an empty list without error.
  Result<std::vector<KVItem>> List(const std::string& prefix) const;
  Status Put(const std::string& key, const std::string& value) const;
  Status Delete(const std::string& key) const;

 private:
  HttpRequest request(std::string method, const std::string& key) const;

  const HttpClient& http_;
  std::string addr_;
  std::string token_;
};

// The store key of a local path under the configuration directory; nullopt outside it.
std::optional<std::string> keyOf(const std::string& path, const std::string& directory,
                                 const std::string& remote);

// Mirrors writes and deletions under the configuration directory to the store, in order, on
// one background task; the callers never wait.
class Mirror final : public model::ConfigMirror {
 public:
  Mirror(model::Runtime& runtime, Client client);
  ~Mirror() override;

  void Save(const std::string& path, std::string data, Logger log, std::string failure) override;
  void Delete(const std::string& path, Logger log, std::string failure) override;
  // Waits until every queued change has been sent (tests, shutdown).
  void flush();

 private:
  struct Job {
    std::function<Status()> run;
    Logger log;
    std::string failure;
  };
  void enqueue(Job job);
  void drain();

  model::Runtime& runtime_;
  Client client_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool draining_ = false;
  TaskGroup tasks_;
};

}  // namespace klv::consulAPI
