#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clickhouse/client.hpp"
#include "platform/net_stream.hpp"

namespace klv::clickhouse {

// The highest protocol revision this client speaks; the server's, when lower, is used.
inline constexpr uint64_t kRevision = 54412;

// Native protocol pieces, exposed for tests and the fuzz target.
namespace native {

// Reads the little-endian, variable-length and length-prefixed values of the protocol.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : data_(bytes) {}
  bool varUInt(uint64_t& v);
  bool string(std::string& v);
  bool bytes(size_t n, std::string_view& v);
  template <class T>
  bool fixed(T& v);
  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool atEnd() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

void putVarUInt(std::string& out, uint64_t v);
void putString(std::string& out, std::string_view s);

// One data block (BlockInfo, then columns of `rows` values), cells rendered as the HTTP
// interface writes them: times as wall clocks of the zone their type names, else of
// `serverZone` (empty: UTC). Nullopt when the bytes end early (more must be read); an error when
// they are wrong.
Result<std::optional<Rows>> decodeBlock(Reader& reader, uint64_t revision,
                                        std::string_view serverZone = {});
// The block of `rows` for the columns the server asked for.
Result<std::string> encodeBlock(const std::vector<Column>& columns,
                                const std::vector<std::vector<Value>>& rows, uint64_t revision);

}  // namespace native

// The native TCP protocol (uncompressed blocks), over TLS with `secure`. Connections are kept in
// a small pool: one per statement in flight, idle ones reused.
class NativeTransport final : public Transport {
 public:
  explicit NativeTransport(const Dsn& dsn);
  ~NativeTransport() override;
  Status ping(size_t host, std::stop_token stop) override;
  Result<Rows> run(size_t host, const std::string& sql, const Settings& settings, bool rows,
                   std::stop_token stop) override;
  // Inserts go as blocks after the server has named the columns.
  Status insert(size_t host, const std::string& head, const std::vector<std::vector<Value>>& rows,
                const Settings& settings, std::stop_token stop) override;

  struct Connection;

 private:
  Result<std::unique_ptr<Connection>> take(size_t host, const net::Limit& limit);
  void give(std::unique_ptr<Connection> c);

  const Dsn& dsn_;
  std::mutex mu_;  // the idle connections
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace klv::clickhouse
