#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_server.hpp"

namespace klv::test {

// A ClickHouse HTTP endpoint inside the test: it records every statement, keeps the rows
// inserted into `records` and `to_delete`, and answers the storage's own queries (size,
// retention, pending mutations, the history rows and their neighbours) from them. A test may
// answer any statement itself through `answer`.
class FakeClickHouse {
 public:
  struct Row {
    int64_t timeMs = 0;
    std::string code;
    int64_t vers = 0, level = 0, value = 0, alarm = 0, deposit = 0, change = 0, changeLevel = 0;
  };

  FakeClickHouse();
  std::string url() const { return "http://writer:topsecret@127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> seen();
  bool saw(const std::string& statement);
  size_t insertCount();
  std::vector<Row> records();
  // The statements that contain `part`.
  std::vector<std::string> matching(const std::string& part);
  // Stores a row as an insert would.
  void addRecord(Row row);

  std::mutex mu_;
  std::vector<std::string> statements;
  std::vector<std::string> databases;
  std::vector<std::string> inserts;
  std::vector<bool> asyncInserts;
  std::vector<Row> rows;
  size_t toDelete = 0;  // rows in the work table
  bool failInserts = false;
  std::atomic<int> insertDelayMs{0};
  bool down = false;
  int pings = 0;
  std::atomic<uint64_t> size{524288};
  uint64_t pendingMutations = 0;
  // Checked first: an answer for a statement, or nullopt for the usual one.
  std::function<std::optional<HttpServerResponse>(const std::string&)> answer;

 private:
  HttpServerResponse handle(const HttpServerRequest& r);
  HttpServerResponse query(const std::string& sql);

  HttpServer server_;
  int port_ = 0;
};

}  // namespace klv::test
