#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace klv::clickhouse {

// Where and how to reach a ClickHouse server, read from a DSN as the common clients read it:
//   clickhouse://user:password@host1:9000,host2:9000/database?dial_timeout=5s&secure=true
// Schemes: clickhouse:// and tcp:// (native protocol), http:// and https:// (HTTP interface).
// Query parameters the client knows (dial_timeout, read_timeout, secure, skip_verify, compress,
// username, password and the pool settings of other clients) are taken here; every other one is a
// server setting sent with each statement.
struct Dsn {
  enum class Protocol { native, http };

  Protocol protocol = Protocol::native;
  bool secure = false;
  bool skipVerify = false;
  std::string user = "default";
  std::string password;
  // Tried in order.
  std::vector<std::pair<std::string, int>> hosts;
  // Empty: the server's default database.
  std::string database;
  std::chrono::milliseconds dialTimeout{30'000};
  std::chrono::milliseconds readTimeout{300'000};
  std::vector<std::pair<std::string, std::string>> settings;

  // "host:port" of host `i`, an IPv6 address in brackets.
  std::string address(size_t i) const;
  // The DSN without its password, for messages.
  std::string redacted() const;
};

// Errors name what is wrong and never repeat the password.
Result<Dsn> parseDsn(std::string_view text);

// "10s", "250ms", "1m30s", "1.5h" or a plain number of seconds.
Result<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace klv::clickhouse
