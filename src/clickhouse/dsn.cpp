/*
 * Parses a ClickHouse DSN into a Dsn. The scheme picks the protocol and TLS. Then come optional
 * credentials, comma-separated hosts with optional ports, a database path, and query parameters.
 * Each query parameter is a known option, an ignored option of other clients' pools, or a server
 * setting passed through. Every failure yields an error prefixed "clickhouse: bad DSN".
 * Dsn::address and redacted format hosts back for use, bracketing IPv6 addresses; redacted masks
 * any password.
 */
#include "clickhouse/dsn.hpp"

#include <cctype>
#include <charconv>

#include "platform/strings.hpp"

namespace klv::clickhouse {

namespace {

Error bad(const std::string& what) {
  return Error("clickhouse: bad DSN: " + what);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plusIsSpace` for query parameters.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  // A '%' needs two hex digits after it: "a%2Fb" gives "a/b", while "a%2" or "%zz" gives nullopt.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<bool> boolean(std::string_view v) {
  std::string s = strings::lower(v);
  // Case-insensitive; an empty value counts as false, so "?secure" alone leaves TLS off.
  if (s == "1" || s == "true" || s == "t" || s == "yes") return true;
  if (s == "0" || s == "false" || s == "f" || s == "no" || s.empty()) return false;
  return std::nullopt;
}

}  // namespace

// A plain number is seconds: "1.5" gives 1500 ms. Otherwise the text is a run of number-and-unit
// pairs: "1m30s" gives 60000 + 30000 = 90000 ms. "-1s" takes the second path and fails the final
// range check.
Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  std::string_view s = strings::trim(text);
  if (s.empty()) return Error("empty duration");
  double total = 0;
  bool plain = true;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') plain = false;
  if (plain) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be the number, and at most 1e9 seconds.
    if (ec != std::errc() || p != s.data() + s.size() || !(v >= 0 && v <= 1e9))
      return Error("bad duration \"" + std::string(s) + "\"");
    return std::chrono::milliseconds(static_cast<int64_t>(v * 1000));
  }
  while (!s.empty()) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc()) return Error("bad duration \"" + std::string(text) + "\"");
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    size_t n = 0;
    while (n < s.size() && std::isalpha(static_cast<unsigned char>(s[n]))) ++n;
    std::string_view unit = s.substr(0, n);
    s.remove_prefix(n);
    double scale;
    if (unit == "ms")
      scale = 1;
    else if (unit == "s")
      scale = 1000;
    else if (unit == "m")
      scale = 60'000;
    else if (unit == "h")
      scale = 3'600'000;
    else if (unit == "us" || unit == "µs")
      scale = 0.001;
    else if (unit == "ns")
      scale = 0.000001;
    else
      return Error("bad duration \"" + std::string(text) + "\"");
    total += v * scale;
  }
  // At most 1e12 ms; fractions are cut toward zero, so "1500us" gives 1 ms.
  if (!(total >= 0 && total <= 1e12)) return Error("bad duration \"" + std::string(text) + "\"");
  return std::chrono::milliseconds(static_cast<int64_t>(total));
}

Result<Dsn> parseDsn(std::string_view text) {
  Dsn d;
  std::string_view s = strings::trim(text);
  auto scheme = s.find("://");
  if (scheme == std::string_view::npos)
    return bad("no scheme (clickhouse://, tcp://, http:// or https://)");
  std::string name = strings::lower(s.substr(0, scheme));
  if (name == "clickhouse" || name == "tcp") {
    d.protocol = Dsn::Protocol::native;
  } else if (name == "http") {
    d.protocol = Dsn::Protocol::http;
  } else if (name == "https") {
    d.protocol = Dsn::Protocol::http;
    d.secure = true;
  } else {
    return bad("unknown scheme \"" + name + "\"");
  }
  s.remove_prefix(scheme + 3);
  std::string_view query;
  if (auto q = s.find('?'); q != std::string_view::npos) {
    query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  std::string_view path;
  // The credentials end at the last '@' before the path (a password may hold '/' or '@').
  auto at = s.rfind('@');
  // e.g. "u:p@ss@h1,h2/db" gives credentials "u:p@ss", hosts "h1,h2" and path "db".
  std::string_view hostsAndPath = at == std::string_view::npos ? s : s.substr(at + 1);
  if (auto slash = hostsAndPath.find('/'); slash != std::string_view::npos) {
    path = hostsAndPath.substr(slash + 1);
    hostsAndPath = hostsAndPath.substr(0, slash);
  }
  if (at != std::string_view::npos) {
    std::string_view credentials = s.substr(0, at);
    // The first ':' splits user from password, so a password may contain ':'. An empty user keeps
    // the default name.
    auto colon = credentials.find(':');
    auto user = unescape(credentials.substr(0, colon), false);
    if (!user) return bad("the user name is not properly escaped");
    if (!user->empty()) d.user = *user;
    if (colon != std::string_view::npos) {
      auto password = unescape(credentials.substr(colon + 1), false);
      if (!password) return bad("the password is not properly escaped");
      d.password = *password;
    }
  }
  if (hostsAndPath.empty()) return bad("no host");
  for (auto part : strings::split(hostsAndPath, ',')) {
    std::string_view h = strings::trim(part);
    if (h.empty()) return bad("an empty host in the host list");
    std::string host;
    std::string_view port;
    // e.g. "[::1]:9000" gives host "::1" and port 9000; anything but ":port" after ']' is
    // rejected.
    if (h.front() == '[') {
      auto close = h.find(']');
      if (close == std::string_view::npos)
        return bad("unclosed IPv6 address \"" + std::string(h) + "\"");
      host = std::string(h.substr(1, close - 1));
      std::string_view rest = h.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return bad("bad host \"" + std::string(h) + "\"");
        port = rest.substr(1);
      }
    } else {
      // The last ':' separates the port: "h:8123" gives "h" and "8123". Without a colon the whole
      // part is the host.
      auto colon = h.rfind(':');
      host = std::string(h.substr(0, colon));
      if (colon != std::string_view::npos) port = h.substr(colon + 1);
    }
    if (host.empty()) return bad("no host name in \"" + std::string(h) + "\"");
    // Zero marks "no port given" and is replaced by the protocol's default below.
    int p = 0;
    if (!port.empty()) {
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
      // The port must be digits only, within 1 to 65535.
      if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535)
        return bad("bad port \"" + std::string(port) + "\"");
    }
    d.hosts.emplace_back(std::move(host), p);
  }
  if (!path.empty()) {
    auto db = unescape(path, false);
    if (!db) return bad("the database name is not properly escaped");
    d.database = *db;
  }
  // Query parameters come after the credentials, so username, password and database given here
  // override those in the authority and path. A repeated key's last value wins.
  for (auto part : strings::split(query, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = unescape(part.substr(0, eq), true);
    auto value =
        unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !value) return bad("a query parameter is not properly escaped");
    const std::string& k = *key;
    if (k == "dial_timeout" || k == "read_timeout") {
      auto v = parseDuration(*value);
      if (!v) return bad(k + ": " + v.message());
      (k == "dial_timeout" ? d.dialTimeout : d.readTimeout) = *v;
    } else if (k == "secure" || k == "skip_verify") {
      auto v = boolean(*value);
      if (!v) return bad(k + " must be true or false, not \"" + *value + "\"");
      (k == "secure" ? d.secure : d.skipVerify) = *v;
    } else if (k == "compress") {
      // Only a false value, an empty one included, is accepted.
      auto v = boolean(*value);
      // The blocks travel uncompressed; a request for compression cannot be honoured.
      if (!v || *v) return bad("compression is not supported: leave compress out or set it false");
    } else if (k == "username") {
      d.user = *value;
    } else if (k == "password") {
      d.password = *value;
    } else if (k == "database") {
      d.database = *value;
    } else if (k == "debug" || k == "max_open_conns" || k == "max_idle_conns" ||
               k == "conn_max_lifetime" || k == "connection_open_strategy" ||
               k == "block_buffer_size" || k == "max_compression_buffer" ||
               k == "client_info_product") {
      // Settings of other clients' pools and logs: nothing to do here.
    } else {
      // Any other named key is sent to the server as a setting, in the order given.
      if (k.empty()) return bad("a query parameter without a name");
      d.settings.emplace_back(k, *value);
    }
  }
  // Hosts without a port take the default of the protocol, TLS included (`secure` may come last).
  int fallback =
      d.protocol == Dsn::Protocol::native ? (d.secure ? 9440 : 9000) : (d.secure ? 8443 : 8123);
  for (auto& [host, port] : d.hosts)
    if (port == 0) port = fallback;
  return d;
}

std::string Dsn::address(size_t i) const {
  const auto& [host, port] = hosts[i];
  // A colon in the host marks IPv6, which is bracketed again: ("::1", 9000) gives "[::1]:9000".
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Dsn::redacted() const {
  std::string out =
      protocol == Protocol::http ? (secure ? "https://" : "http://") : "clickhouse://";
  out += user;
  if (!password.empty()) out += ":***";
  out += "@";
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i) out += ",";
    out += address(i);
  }
  if (!database.empty()) out += "/" + database;
  return out;
}

}  // namespace klv::clickhouse
