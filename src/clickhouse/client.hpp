#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clickhouse/dsn.hpp"
#include "clickhouse/literal.hpp"
#include "clickhouse/rows.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"

namespace klv::clickhouse {

using Settings = std::vector<std::pair<std::string, std::string>>;

// How statements reach a server: one exchange per call, safe to call from many threads at once.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Status ping(size_t host, std::stop_token stop) = 0;
  // Runs a statement; with `rows` the answer is decoded into rows.
  virtual Result<Rows> run(size_t host, const std::string& sql, const Settings& settings, bool rows,
                           std::stop_token stop) = 0;
  // `head` is "INSERT INTO table (columns)"; the rows follow in the transport's own form.
  virtual Status insert(size_t host, const std::string& head,
                        const std::vector<std::vector<Value>>& rows, const Settings& settings,
                        std::stop_token stop) = 0;
};

// A failure on the way to the server (the next host may do), not an answer of the server.
bool isTransportError(const Error& e);
Error transportError(const std::string& where, const std::string& what);

struct InsertOptions {
  // Server-side buffering of small inserts (async_insert); `wait` waits for the flush.
  bool async = false;
  bool wait = true;
};

// A ClickHouse client: statements with bound values, queries with typed rows and inserts, over
// the HTTP interface or the native protocol. Hosts of the DSN are tried in order; the one that
// answered last is tried first. Safe to use from many threads at once; the password never appears
// in its errors.
class Client {
 public:
  static Result<std::shared_ptr<Client>> Open(std::string_view dsn, const HttpClient& http);
  static std::shared_ptr<Client> Open(Dsn dsn, const HttpClient& http);
  // Speaks the DSN's protocol: the HTTP interface through `http`, or the native one.
  Client(Dsn dsn, const HttpClient& http);

  Status Ping(std::stop_token stop = {});
  Status Exec(std::string_view sql, const std::vector<Value>& values = {},
              std::stop_token stop = {});
  Result<Rows> Query(std::string_view sql, const std::vector<Value>& values = {},
                     std::stop_token stop = {});

  // `table` is written by the caller as it stands (quote outside names with quoteIdentifier);
  // columns are quoted here.
  Status Insert(std::string_view table, const std::vector<std::string>& columns,
                const std::vector<std::vector<Value>>& rows, InsertOptions options = {},
                std::stop_token stop = {});

  const Dsn& dsn() const { return dsn_; }

 private:
  // Calls `fn(host)` on each host in turn while the failure is the transport's.
  template <class Fn>
  auto onHosts(Fn fn, std::stop_token stop) -> decltype(fn(size_t{}));

  const Dsn dsn_;
  std::unique_ptr<Transport> transport_;
  std::atomic<size_t> preferred_{0};
};

// The HTTP interface over libcurl: POST of the statement, settings and database as URL
// parameters, credentials in the X-ClickHouse-User and X-ClickHouse-Key headers.
class HttpTransport final : public Transport {
 public:
  HttpTransport(const Dsn& dsn, const HttpClient& http);
  Status ping(size_t host, std::stop_token stop) override;
  Result<Rows> run(size_t host, const std::string& sql, const Settings& settings, bool rows,
                   std::stop_token stop) override;
  Status insert(size_t host, const std::string& head, const std::vector<std::vector<Value>>& rows,
                const Settings& settings, std::stop_token stop) override;

 private:
  std::string base(size_t host) const;
  HttpRequest request(size_t host) const;

  const Dsn& dsn_;
  const HttpClient& http_;
};

}  // namespace klv::clickhouse
