/*
 * Runs ClickHouse statements with failover across the DSN's hosts. Client binds values into SQL
 * text, and onHosts calls the transport on each host in turn, starting at the last one that
 * answered. It moves on only when the error carries the transport prefix. The HTTP transport makes
 * each call a single POST, with the database and settings in the URL, and decodes tab-separated
 * rows for queries. Transports hold a reference to the client's DSN, which the client owns
 * together with the transport.
 */
#include "clickhouse/client.hpp"

#include "clickhouse/native.hpp"
#include "platform/strings.hpp"

namespace klv::clickhouse {

namespace {

constexpr const char* kTransportPrefix = "clickhouse: cannot reach ";

// Keeps letters, digits and "-_.~"; each other byte becomes '%' and two upper-case hex digits,
// e.g. space becomes "%20" and '=' becomes "%3D".
std::string urlEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A statement without trailing blanks and semicolons, so that a FORMAT clause can follow.
std::string_view statementBody(std::string_view sql) {
  // e.g. "SELECT 1 ;\n" becomes "SELECT 1", so the appended FORMAT clause is not cut off by a
  // semicolon.
  while (!sql.empty() &&
         (std::isspace(static_cast<unsigned char>(sql.back())) || sql.back() == ';'))
    sql.remove_suffix(1);
  return sql;
}

}  // namespace

// Recognised by message prefix only: any error whose text starts with the prefix counts as a
// transport failure.
bool isTransportError(const Error& e) {
  return strings::startsWith(e.message(), kTransportPrefix);
}

Error transportError(const std::string& where, const std::string& what) {
  return Error(kTransportPrefix + where + ": " + what);
}

Result<std::shared_ptr<Client>> Client::Open(std::string_view text, const HttpClient& http) {
  auto dsn = parseDsn(text);
  if (!dsn) return dsn.error();
  return Open(std::move(*dsn), http);
}

std::shared_ptr<Client> Client::Open(Dsn dsn, const HttpClient& http) {
  return std::make_shared<Client>(std::move(dsn), http);
}

// The transport refers to the client's own copy of the DSN.
Client::Client(Dsn dsn, const HttpClient& http) : dsn_(std::move(dsn)) {
  if (dsn_.protocol == Dsn::Protocol::native)
    transport_ = std::make_unique<NativeTransport>(dsn_);
  else
    transport_ = std::make_unique<HttpTransport>(dsn_, http);
}

template <class Fn>
auto Client::onHosts(Fn fn, std::stop_token stop) -> decltype(fn(size_t{})) {
  size_t n = dsn_.hosts.size();
  // With three hosts and preferred_ at 2, the order is 2, 0, 1. The first host that answers
  // becomes preferred.
  size_t first = preferred_.load() % n;
  Error last("clickhouse: no host");
  for (size_t k = 0; k < n; ++k) {
    size_t host = (first + k) % n;
    auto answer = fn(host);
    if (answer) {
      preferred_.store(host);
      return answer;
    }
    // A server's answer or a stop request ends the loop at once, without trying the remaining
    // hosts.
    if (!isTransportError(answer.error()) || stop.stop_requested()) return answer.error();
    last = answer.error();
  }
  // Every host failed on the way, so the last host's transport error is returned.
  return last;
}

Status Client::Ping(std::stop_token stop) {
  return onHosts([&](size_t host) { return transport_->ping(host, stop); }, stop);
}

Status Client::Exec(std::string_view sql, const std::vector<Value>& values, std::stop_token stop) {
  auto text = bind(sql, values);
  if (!text) return text.error();
  auto answer = onHosts(
      [&](size_t host) { return transport_->run(host, *text, dsn_.settings, false, stop); }, stop);
  if (!answer) return answer.error();
  return {};
}

Result<Rows> Client::Query(std::string_view sql, const std::vector<Value>& values,
                           std::stop_token stop) {
  auto text = bind(sql, values);
  if (!text) return text.error();
  std::string statement(statementBody(*text));
  // Only the HTTP path asks for the format that decodeTabSeparated in HttpTransport::run reads.
  if (dsn_.protocol == Dsn::Protocol::http) statement += "\nFORMAT TabSeparatedWithNamesAndTypes";
  return onHosts(
      [&](size_t host) { return transport_->run(host, statement, dsn_.settings, true, stop); },
      stop);
}

Status Client::Insert(std::string_view table, const std::vector<std::string>& columns,
                      const std::vector<std::vector<Value>>& rows, InsertOptions options,
                      std::stop_token stop) {
  // An empty insert sends nothing and succeeds.
  if (rows.empty()) return {};
  std::string sql = "INSERT INTO ";
  sql += table;
  sql += " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) sql += ", ";
    sql += quoteIdentifier(columns[i]);
  }
  sql += ")";
  // Row widths are checked before any host is contacted, so a malformed batch costs no request.
  for (size_t r = 0; r < rows.size(); ++r)
    if (rows[r].size() != columns.size())
      return Error("clickhouse: row " + std::to_string(r) + " has " +
                   std::to_string(rows[r].size()) + " values for " +
                   std::to_string(columns.size()) + " columns");
  // A copy, so the async flags apply to this insert only and the DSN's settings stay unchanged.
  Settings settings = dsn_.settings;
  if (options.async) {
    settings.emplace_back("async_insert", "1");
    settings.emplace_back("wait_for_async_insert", options.wait ? "1" : "0");
  }
  return onHosts([&](size_t host) { return transport_->insert(host, sql, rows, settings, stop); },
                 stop);
}

HttpTransport::HttpTransport(const Dsn& dsn, const HttpClient& http) : dsn_(dsn), http_(http) {}

std::string HttpTransport::base(size_t host) const {
  return std::string(dsn_.secure ? "https://" : "http://") + dsn_.address(host);
}

HttpRequest HttpTransport::request(size_t host) const {
  HttpRequest r;
  r.connectTimeout = dsn_.dialTimeout;
  r.timeout = dsn_.readTimeout;
  // A query may compute in silence for as long as it may read: no low-speed cut before that.
  r.lowSpeedTimeout = dsn_.readTimeout;
  r.headers = {{"X-ClickHouse-User", dsn_.user}};
  // Credentials travel only in headers, never in the URL, so errors built from base() carry no
  // password.
  if (!dsn_.password.empty()) r.headers.emplace_back("X-ClickHouse-Key", dsn_.password);
  return r;
}

Status HttpTransport::ping(size_t host, std::stop_token stop) {
  HttpRequest r = request(host);
  r.url = base(host) + "/ping";
  auto answer = http_.send(r, stop);
  if (!answer) return transportError(base(host), answer.message());
  // Success needs both status 200 and the body "Ok." once surrounding blanks are trimmed.
  if (answer->status != 200 || strings::trim(answer->body) != "Ok.")
    return Error("clickhouse: " + base(host) + " answers the ping with " + answer->statusLine);
  return {};
}

Status HttpTransport::insert(size_t host, const std::string& head,
                             const std::vector<std::vector<Value>>& rows, const Settings& settings,
                             std::stop_token stop) {
  // Values are inlined as SQL literals, e.g. two rows of two columns give "... VALUES
  // (a,b),(c,d)".
  std::string sql = head + " VALUES ";
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r) sql += ',';
    sql += '(';
    for (size_t i = 0; i < rows[r].size(); ++i) {
      if (i) sql += ',';
      sql += literal(rows[r][i]);
    }
    sql += ')';
  }
  auto answer = run(host, sql, settings, false, stop);
  if (!answer) return answer.error();
  return {};
}

Result<Rows> HttpTransport::run(size_t host, const std::string& sql, const Settings& settings,
                                bool rows, std::stop_token stop) {
  HttpRequest r = request(host);
  r.method = "POST";
  std::string url = base(host) + "/?";
  if (!dsn_.database.empty()) url += "database=" + urlEscape(dsn_.database) + "&";
  for (const auto& [k, v] : settings) url += urlEscape(k) + "=" + urlEscape(v) + "&";
  url.pop_back();
  r.url = std::move(url);
  r.body = sql;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  auto answer = http_.send(r, stop);
  // Only a failed exchange is a transport error; a non-200 status is the server's answer and ends
  // failover.
  if (!answer) return transportError(base(host), answer.message());
  if (answer->status != 200) {
    std::string text(strings::trim(answer->body));
    if (text.empty()) text = answer->statusLine;
    // The server's error text, or the status line when the body is blank, is cut to 2048
    // characters.
    return Error("clickhouse: " + strings::clip(text, 2048));
  }
  if (!rows) return Rows{};
  return decodeTabSeparated(answer->body);
}

}  // namespace klv::clickhouse
