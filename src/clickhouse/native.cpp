#include "clickhouse/native.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"

namespace klv::clickhouse {

namespace native {

namespace {

// Revisions that change what is on the wire (the server's constants of the same meaning).
constexpr uint64_t kWithBlockInfo = 51903;
constexpr uint64_t kWithTemporaryTables = 50264;
constexpr uint64_t kWithTotalRowsInProgress = 51554;
constexpr uint64_t kWithClientInfo = 54032;
constexpr uint64_t kWithServerTimezone = 54058;
constexpr uint64_t kWithQuotaKeyInClientInfo = 54060;
constexpr uint64_t kWithServerDisplayName = 54372;
constexpr uint64_t kWithVersionPatch = 54401;

// Enough for the widest block a server sends; a larger count is a broken answer.
constexpr uint64_t kMaxColumns = 100'000;
constexpr uint64_t kMaxRows = 100'000'000;

Error bad(const std::string& what) {
  return Error("clickhouse: malformed answer: " + what);
}

std::string inside(std::string_view type, std::string_view prefix) {
  return std::string(type.substr(prefix.size(), type.size() - prefix.size() - 1));
}

std::string twoDigits(int v) {
  return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
}

void civil(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::string dateText(int64_t days) {
  int64_t y;
  unsigned m, d;
  civil(days, y, m, d);
  return std::to_string(y) + "-" + twoDigits(static_cast<int>(m)) + "-" +
         twoDigits(static_cast<int>(d));
}

std::string timeText(int64_t seconds) {
  // Floor division without overflow at the ends of the range.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  return dateText(days) + " " + twoDigits(static_cast<int>(rest / 3600)) + ":" +
         twoDigits(static_cast<int>(rest / 60 % 60)) + ":" + twoDigits(static_cast<int>(rest % 60));
}

int64_t pow10(int p) {
  int64_t v = 1;
  while (p-- > 0) v *= 10;
  return v;
}

// The precision of "DateTime64(3)" or "DateTime64(3, 'UTC')".
int precisionOf(std::string_view type) {
  std::string args = inside(type, "DateTime64(");
  int p = 0;
  std::from_chars(args.data(), args.data() + args.size(), p);
  return std::clamp(p, 0, 9);
}

// The hex digits of a 64-bit number, most significant first.
std::string hex64(uint64_t v) {
  char bytes[8];
  for (int i = 7; i >= 0; --i, v >>= 8) bytes[i] = static_cast<char>(v & 0xff);
  return crypto::hex(std::string_view(bytes, 8));
}

std::optional<std::pair<uint64_t, uint64_t>> parseUuid(std::string_view s) {
  std::string digits;
  for (char c : s)
    if (c != '-') digits += c;
  if (digits.size() != 32) return std::nullopt;
  uint64_t hi = 0, lo = 0;
  auto a = std::from_chars(digits.data(), digits.data() + 16, hi, 16);
  auto b = std::from_chars(digits.data() + 16, digits.data() + 32, lo, 16);
  if (a.ec != std::errc() || a.ptr != digits.data() + 16 || b.ec != std::errc() ||
      b.ptr != digits.data() + 32)
    return std::nullopt;
  return std::make_pair(hi, lo);
}

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

struct IntKind {
  bool isSigned;
  int bytes;
};
std::optional<IntKind> intKind(std::string_view t) {
  static const std::pair<const char*, IntKind> kinds[] = {
      {"UInt8", {false, 1}}, {"UInt16", {false, 2}}, {"UInt32", {false, 4}}, {"UInt64", {false, 8}},
      {"Int8", {true, 1}},   {"Int16", {true, 2}},   {"Int32", {true, 4}},   {"Int64", {true, 8}}};
  for (const auto& [name, kind] : kinds)
    if (t == name) return kind;
  return std::nullopt;
}

// The zone whose wall clocks a time column's cells are written in (the one its type names, else
// the server's), as the HTTP interface writes them. Looked up once per column.
Result<cctz::time_zone> cellZone(std::string_view type, std::string_view serverZone) {
  auto zone = columnZone(type, serverZone);
  if (!zone) return bad("unknown time zone in " + std::string(type));
  return *zone;
}

// One column of `rows` values into text cells. false: the bytes ended early.
Result<bool> decodeColumn(Reader& r, std::string_view type, uint64_t rows,
                          std::vector<std::optional<std::string>>& out,
                          std::string_view serverZone) {
  out.assign(rows, std::nullopt);
  if (strings::startsWith(type, "Nullable(") && type.back() == ')') {
    std::string_view map;
    if (!r.bytes(rows, map)) return false;
    std::string innerType = inside(type, "Nullable(");
    auto inner = decodeColumn(r, innerType, rows, out, serverZone);
    if (!inner || !*inner) return inner;
    for (uint64_t i = 0; i < rows; ++i)
      if (map[i]) out[i].reset();
    return true;
  }
  if (auto kind = intKind(type)) {
    std::string_view raw;
    if (!r.bytes(rows * static_cast<uint64_t>(kind->bytes), raw)) return false;
    for (uint64_t i = 0; i < rows; ++i) {
      const char* p = raw.data() + i * kind->bytes;
      uint64_t u = 0;
      std::memcpy(&u, p, static_cast<size_t>(kind->bytes));
      if (kind->isSigned) {
        int shift = 64 - 8 * kind->bytes;
        int64_t v = shift ? static_cast<int64_t>(u << shift) >> shift : static_cast<int64_t>(u);
        out[i] = std::to_string(v);
      } else {
        out[i] = std::to_string(u);
      }
    }
    return true;
  }
  if (type == "Float32" || type == "Float64") {
    size_t size = type == "Float32" ? 4 : 8;
    std::string_view raw;
    if (!r.bytes(rows * size, raw)) return false;
    for (uint64_t i = 0; i < rows; ++i) {
      double v;
      if (size == 4) {
        float f;
        std::memcpy(&f, raw.data() + i * 4, 4);
        v = f;
      } else {
        std::memcpy(&v, raw.data() + i * 8, 8);
      }
      out[i] = std::isnan(v)   ? "nan"
               : std::isinf(v) ? (v > 0 ? "inf" : "-inf")
                               : json::formatNumber(v);
    }
    return true;
  }
  if (type == "String") {
    for (uint64_t i = 0; i < rows; ++i) {
      std::string s;
      if (!r.string(s)) return false;
      out[i] = std::move(s);
    }
    return true;
  }
  if (strings::startsWith(type, "FixedString(") && type.back() == ')') {
    std::string args = inside(type, "FixedString(");
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(args.data(), args.data() + args.size(), n);
    if (ec != std::errc() || n == 0 || n > (1 << 20)) return bad("type " + std::string(type));
    std::string_view raw;
    if (!r.bytes(rows * n, raw)) return false;
    for (uint64_t i = 0; i < rows; ++i) out[i] = std::string(raw.substr(i * n, n));
    return true;
  }
  if (type == "UUID") {
    std::string_view raw;
    if (!r.bytes(rows * 16, raw)) return false;
    for (uint64_t i = 0; i < rows; ++i) {
      uint64_t hi, lo;
      std::memcpy(&hi, raw.data() + i * 16, 8);
      std::memcpy(&lo, raw.data() + i * 16 + 8, 8);
      std::string h = hex64(hi) + hex64(lo);
      out[i] = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
               h.substr(16, 4) + "-" + h.substr(20);
    }
    return true;
  }
  if (type == "Date") {
    std::string_view raw;
    if (!r.bytes(rows * 2, raw)) return false;
    for (uint64_t i = 0; i < rows; ++i) {
      uint16_t days;
      std::memcpy(&days, raw.data() + i * 2, 2);
      out[i] = dateText(days);
    }
    return true;
  }
  if (type == "DateTime" || strings::startsWith(type, "DateTime('")) {
    std::string_view raw;
    if (!r.bytes(rows * 4, raw)) return false;
    if (rows == 0) return true;
    auto zone = cellZone(type, serverZone);
    if (!zone) return zone.error();
    for (uint64_t i = 0; i < rows; ++i) {
      uint32_t s;
      std::memcpy(&s, raw.data() + i * 4, 4);
      out[i] = timeText(epochToWallClock(s, *zone));
    }
    return true;
  }
  if (strings::startsWith(type, "DateTime64(") && type.back() == ')') {
    int precision = precisionOf(type);
    int64_t scale = pow10(precision);
    std::string_view raw;
    if (!r.bytes(rows * 8, raw)) return false;
    if (rows == 0) return true;
    auto zone = cellZone(type, serverZone);
    if (!zone) return zone.error();
    for (uint64_t i = 0; i < rows; ++i) {
      int64_t ticks;
      std::memcpy(&ticks, raw.data() + i * 8, 8);
      int64_t seconds = ticks / scale;
      int64_t fraction = ticks % scale;
      if (fraction < 0) {
        fraction += scale;
        --seconds;
      }
      std::string text = timeText(epochToWallClock(seconds, *zone));
      if (precision > 0) {
        std::string f = std::to_string(fraction);
        text += "." + std::string(static_cast<size_t>(precision) - f.size(), '0') + f;
      }
      out[i] = std::move(text);
    }
    return true;
  }
  if (type == "Nothing") {
    std::string_view raw;
    if (!r.bytes(rows, raw)) return false;
    return true;
  }
  return Error("clickhouse: column type " + std::string(type) + " is not supported");
}

// The integer a value stands for in a column of integers or times.
std::optional<int64_t> integerOf(const Value& v) {
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<bool>(&v)) return *p ? 1 : 0;
  if (auto p = std::get_if<double>(&v))
    if (std::isfinite(*p) && *p == std::floor(*p)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<std::string>(&v)) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(p->data(), p->data() + p->size(), n);
    if (ec == std::errc() && end == p->data() + p->size()) return n;
    uint64_t u = 0;
    auto [end2, ec2] = std::from_chars(p->data(), p->data() + p->size(), u);
    if (ec2 == std::errc() && end2 == p->data() + p->size()) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

Status encodeColumn(std::string& out, const Column& column, std::string_view type,
                    const std::vector<std::vector<Value>>& rows, size_t index) {
  auto wrong = [&](size_t row) {
    return Error("clickhouse: row " + std::to_string(row) + ": the value for column " +
                 column.name + " does not fit " + column.type);
  };
  if (strings::startsWith(type, "Nullable(") && type.back() == ')') {
    for (const auto& row : rows)
      out += std::holds_alternative<std::nullptr_t>(row[index]) ? '\1' : '\0';
    return encodeColumn(out, column, inside(type, "Nullable("), rows, index);
  }
  std::optional<cctz::time_zone> zone;  // of a time column, once a text needs it
  for (size_t r = 0; r < rows.size(); ++r) {
    const Value& v = rows[r][index];
    bool null = std::holds_alternative<std::nullptr_t>(v);
    if (auto kind = intKind(type)) {
      auto n = null ? std::optional<int64_t>(0) : integerOf(v);
      if (!n) return wrong(r);
      uint64_t u = static_cast<uint64_t>(*n);
      out.append(reinterpret_cast<const char*>(&u), static_cast<size_t>(kind->bytes));
    } else if (type == "Float32" || type == "Float64") {
      double d = 0;
      if (auto p = std::get_if<double>(&v))
        d = *p;
      else if (auto n = integerOf(v))
        d = static_cast<double>(*n);
      else if (auto s = std::get_if<std::string>(&v)) {
        auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), d);
        if (ec != std::errc() || end != s->data() + s->size()) return wrong(r);
      } else if (!null)
        return wrong(r);
      if (type == "Float32")
        put(out, static_cast<float>(d));
      else
        put(out, d);
    } else if (type == "String" || strings::startsWith(type, "FixedString(")) {
      std::string s;
      if (auto p = std::get_if<std::string>(&v))
        s = *p;
      else if (!null) {
        s = literal(v);
      }
      if (type == "String") {
        putString(out, s);
      } else {
        size_t n = std::stoul(inside(type, "FixedString("));
        if (s.size() > n) return wrong(r);
        s.resize(n, '\0');
        out += s;
      }
    } else if (type == "UUID") {
      std::pair<uint64_t, uint64_t> id{0, 0};
      if (!null) {
        auto p = std::get_if<std::string>(&v);
        auto parsed = p ? parseUuid(*p) : std::nullopt;
        if (!parsed) return wrong(r);
        id = *parsed;
      }
      put(out, id.first);
      put(out, id.second);
    } else if (type == "Date" || type == "DateTime" || strings::startsWith(type, "DateTime('") ||
               strings::startsWith(type, "DateTime64(")) {
      bool is64 = strings::startsWith(type, "DateTime64(");
      int precision = is64 ? precisionOf(type) : 0;
      int64_t value = 0;
      if (auto p = std::get_if<std::string>(&v); p && !integerOf(v)) {
        auto t = parseTime(*p, precision);
        // A text is a wall clock of the column's zone, as the server reads it over HTTP.
        if (!t) return wrong(r);
        if (!zone) zone = columnZone(type, "");
        if (!zone) return wrong(r);
        t->first = wallClockToEpoch(t->first, *zone);
        value = type == "Date" ? (t->first >= 0 ? t->first / 86400 : (t->first - 86399) / 86400)
                : is64         ? t->first * pow10(precision) + t->second
                               : t->first;
      } else if (!null) {
        auto n = integerOf(v);
        if (!n) return wrong(r);
        value = *n;  // days, seconds or ticks of the column's precision
      }
      if (type == "Date")
        put(out, static_cast<uint16_t>(value));
      else if (is64)
        put(out, value);
      else
        put(out, static_cast<uint32_t>(value));
    } else {
      return Error("clickhouse: column type " + column.type + " is not supported for inserts");
    }
  }
  return {};
}

}  // namespace

bool Reader::varUInt(uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= data_.size()) return false;
    uint8_t b = static_cast<uint8_t>(data_[pos_++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return true;
}

bool Reader::bytes(size_t n, std::string_view& v) {
  if (n > data_.size() - pos_) return false;
  v = data_.substr(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::string(std::string& v) {
  uint64_t n;
  std::string_view b;
  if (!varUInt(n) || !bytes(n, b)) return false;
  v.assign(b);
  return true;
}

template <class T>
bool Reader::fixed(T& v) {
  std::string_view b;
  if (!bytes(sizeof(T), b)) return false;
  std::memcpy(&v, b.data(), sizeof(T));
  return true;
}

void putVarUInt(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void putString(std::string& out, std::string_view s) {
  putVarUInt(out, s.size());
  out.append(s);
}

Result<std::optional<Rows>> decodeBlock(Reader& r, uint64_t revision, std::string_view serverZone) {
  using Out = std::optional<Rows>;
  if (revision >= kWithBlockInfo) {
    for (;;) {
      uint64_t field;
      if (!r.varUInt(field)) return Out();
      if (field == 0) break;
      if (field == 1) {
        uint8_t overflows;
        if (!r.fixed(overflows)) return Out();
      } else if (field == 2) {
        int32_t bucket;
        if (!r.fixed(bucket)) return Out();
      } else {
        return bad("unknown block info field " + std::to_string(field));
      }
    }
  }
  uint64_t columns, rows;
  if (!r.varUInt(columns) || !r.varUInt(rows)) return Out();
  if (columns > kMaxColumns || rows > kMaxRows)
    return bad("a block of " + std::to_string(columns) + " columns and " + std::to_string(rows) +
               " rows");
  // A block without columns carries no rows worth keeping (its count costs nothing to send).
  if (columns == 0) rows = 0;
  // Every cell takes at least one byte: until they are all here, nothing is allocated.
  if (columns * rows > kMaxColumns * 1000)
    return bad("a block of " + std::to_string(columns * rows) + " cells");
  if (columns * rows > r.remaining()) return Out();
  Rows out;
  out.serverZone = std::string(serverZone);
  out.rows.assign(rows, std::vector<std::optional<std::string>>(columns));
  std::vector<std::optional<std::string>> cells;
  for (uint64_t c = 0; c < columns; ++c) {
    Column column;
    if (!r.string(column.name) || !r.string(column.type)) return Out();
    auto got = decodeColumn(r, column.type, rows, cells, serverZone);
    if (!got) return got.error();
    if (!*got) return Out();
    for (uint64_t i = 0; i < rows; ++i) out.rows[i][c] = std::move(cells[i]);
    out.columns.push_back(std::move(column));
  }
  return Out(std::move(out));
}

Result<std::string> encodeBlock(const std::vector<Column>& columns,
                                const std::vector<std::vector<Value>>& rows, uint64_t revision) {
  std::string out;
  if (revision >= kWithBlockInfo) {
    putVarUInt(out, 1);
    out += '\0';
    putVarUInt(out, 2);
    put(out, int32_t{-1});
    putVarUInt(out, 0);
  }
  putVarUInt(out, columns.size());
  putVarUInt(out, rows.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    putString(out, columns[c].name);
    putString(out, columns[c].type);
    if (auto st = encodeColumn(out, columns[c], columns[c].type, rows, c); !st) return st.error();
  }
  return out;
}

}  // namespace native

using namespace native;

namespace {

enum Server : uint64_t {
  kHello = 0,
  kData = 1,
  kException = 2,
  kProgress = 3,
  kPong = 4,
  kEndOfStream = 5,
  kProfileInfo = 6,
  kTotals = 7,
  kExtremes = 8,
  kLog = 10,
  kTableColumns = 11,
};
enum ClientPacket : uint64_t { kClientHello = 0, kQuery = 1, kClientData = 2, kPing = 4 };

struct Packet {
  uint64_t type = 0;
  std::optional<Rows> block;
  std::string exception;
};

// One server packet; nullopt when more bytes are needed.
Result<std::optional<Packet>> readPacket(Reader& r, uint64_t revision,
                                         std::string_view serverZone) {
  using Out = std::optional<Packet>;
  Packet p;
  if (!r.varUInt(p.type)) return Out();
  switch (p.type) {
    case kData:
    case kTotals:
    case kExtremes:
    case kLog: {
      std::string table;
      if (revision >= kWithTemporaryTables && !r.string(table)) return Out();
      auto block = decodeBlock(r, revision, serverZone);
      if (!block) return block.error();
      if (!*block) return Out();
      p.block = std::move(**block);
      return Out(std::move(p));
    }
    case kException: {
      for (bool nested = true; nested;) {
        int32_t code;
        std::string name, message, stack;
        uint8_t more;
        if (!r.fixed(code) || !r.string(name) || !r.string(message) || !r.string(stack) ||
            !r.fixed(more))
          return Out();
        if (p.exception.empty()) p.exception = "Code: " + std::to_string(code) + ", " + message;
        nested = more != 0;
      }
      return Out(std::move(p));
    }
    case kProgress: {
      uint64_t rows, bytes, total;
      if (!r.varUInt(rows) || !r.varUInt(bytes)) return Out();
      if (revision >= kWithTotalRowsInProgress && !r.varUInt(total)) return Out();
      return Out(std::move(p));
    }
    case kProfileInfo: {
      uint64_t a, b, c, d;
      uint8_t e, f;
      if (!r.varUInt(a) || !r.varUInt(b) || !r.varUInt(c) || !r.fixed(e) || !r.varUInt(d) ||
          !r.fixed(f))
        return Out();
      return Out(std::move(p));
    }
    case kTableColumns: {
      std::string a, b;
      if (!r.string(a) || !r.string(b)) return Out();
      return Out(std::move(p));
    }
    case kPong:
    case kEndOfStream:
      return Out(std::move(p));
    default:
      return bad("unexpected packet " + std::to_string(p.type));
  }
}

}  // namespace

struct NativeTransport::Connection {
  net::Stream stream;
  std::string where;
  std::string in;
  uint64_t revision = 0;
  std::string serverZone;  // from the server's hello

  ~Connection() { stream.close(); }

  Status send(const std::string& bytes, const net::Limit& limit) {
    if (auto st = net::writeAll(stream, bytes, limit); !st)
      return transportError(where, st.message());
    return {};
  }

  // The next packet from the server.
  Result<Packet> next(const net::Limit& limit) {
    for (;;) {
      Reader r(in);
      auto packet = readPacket(r, revision, serverZone);
      if (!packet) return packet.error();
      if (*packet) {
        in.erase(0, r.position());
        return std::move(**packet);
      }
      if (auto st = readMore(limit); !st) return st.error();
    }
  }

  // More bytes from the server into `in`.
  Status readMore(const net::Limit& limit) {
    auto more = net::readSome(stream, limit);
    if (!more) return transportError(where, more.message());
    if (more->empty()) return transportError(where, "the server closed the connection");
    in += *more;
    return {};
  }

  // Packets up to the end of the answer; the blocks of data are collected into `rows`.
  Status finish(const net::Limit& limit, Rows* rows) {
    for (;;) {
      auto p = next(limit);
      if (!p) return p.error();
      if (p->type == kException) return Error("clickhouse: " + p->exception);
      if (p->type == kEndOfStream) return {};
      if (p->type == kData && rows && p->block) {
        if (rows->columns.empty()) rows->columns = p->block->columns;
        for (auto& row : p->block->rows) rows->rows.push_back(std::move(row));
      }
    }
  }
};

namespace {

std::string queryPacket(const std::string& sql, uint64_t revision) {
  std::string out;
  putVarUInt(out, kQuery);
  putString(out, "");
  if (revision >= kWithClientInfo) {
    out += '\1';  // initial query
    putString(out, "");
    putString(out, "");
    putString(out, "0.0.0.0:0");
    out += '\1';  // over TCP
    putString(out, "");
    putString(out, "");
    putString(out, "klvmanager");
    putVarUInt(out, 1);
    putVarUInt(out, 0);
    putVarUInt(out, kRevision);
    if (revision >= kWithQuotaKeyInClientInfo) putString(out, "");
    if (revision >= kWithVersionPatch) putVarUInt(out, 0);
  }
  putString(out, "");  // no settings: the session has them
  putVarUInt(out, 2);  // up to the complete result
  putVarUInt(out, 0);  // uncompressed
  putString(out, sql);
  return out;
}

std::string dataPacket(const std::string& block, uint64_t revision) {
  std::string out;
  putVarUInt(out, kClientData);
  if (revision >= kWithTemporaryTables) putString(out, "");
  out += block;
  return out;
}

std::string emptyData(uint64_t revision) {
  return dataPacket(*encodeBlock({}, {}, revision), revision);
}

}  // namespace

NativeTransport::NativeTransport(const Dsn& dsn) : dsn_(dsn) {}
NativeTransport::~NativeTransport() = default;

Result<std::unique_ptr<NativeTransport::Connection>> NativeTransport::take(
    size_t host, const net::Limit& limit) {
  const auto& [name, port] = dsn_.hosts[host];
  std::string where = dsn_.address(host);
  {
    std::lock_guard lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if ((*it)->where != where) continue;
      auto c = std::move(*it);
      idle_.erase(it);
      return c;
    }
  }
  auto c = std::make_unique<Connection>();
  c->where = where;
  net::Limit dial{std::chrono::steady_clock::now() + dsn_.dialTimeout, limit.stop};
  auto fd = net::connectTcp(name, port, dial);
  if (!fd) return transportError(where, fd.message());
  c->stream.fd = *fd;
  if (dsn_.secure) {
    if (auto st = net::startTls(c->stream, name, net::caBundle(), dial); !st)
      return transportError(where, st.message());
  }
  std::string hello;
  putVarUInt(hello, kClientHello);
  putString(hello, "klvmanager");
  putVarUInt(hello, 1);
  putVarUInt(hello, 0);
  putVarUInt(hello, kRevision);
  putString(hello, dsn_.database);
  putString(hello, dsn_.user);
  putString(hello, dsn_.password);
  if (auto st = c->send(hello, dial); !st) return st.error();
  for (;;) {
    Reader r(c->in);
    uint64_t type;
    if (r.varUInt(type)) {
      if (type == kException) {
        c->revision = kRevision;
        auto p = c->next(dial);
        if (!p) return p.error();
        return Error("clickhouse: " + p->exception);
      }
      if (type != kHello)
        return bad("the server did not greet (packet " + std::to_string(type) + ")");
      std::string serverName, timezone, display;
      uint64_t major, minor, revision, patch;
      if (r.string(serverName) && r.varUInt(major) && r.varUInt(minor) && r.varUInt(revision) &&
          (revision < kWithServerTimezone || r.string(timezone)) &&
          (revision < kWithServerDisplayName || r.string(display)) &&
          (revision < kWithVersionPatch || r.varUInt(patch))) {
        c->revision = std::min(revision, kRevision);
        c->serverZone = timezone;
        c->in.erase(0, r.position());
        break;
      }
    }
    if (auto st = c->readMore(dial); !st) return st.error();
  }
  // Settings of the DSN hold for the whole session.
  for (const auto& [k, v] : dsn_.settings) {
    bool number = !v.empty() && v.find_first_not_of("0123456789.-") == std::string::npos;
    std::string sql = "SET " + quoteIdentifier(k) + " = " + (number ? v : quoteString(v));
    if (auto st = c->send(queryPacket(sql, c->revision) + emptyData(c->revision), dial); !st)
      return st.error();
    if (auto st = c->finish(dial, nullptr); !st) return st.error();
  }
  return c;
}

void NativeTransport::give(std::unique_ptr<Connection> c) {
  std::lock_guard lock(mu_);
  if (idle_.size() < 4) idle_.push_back(std::move(c));
}

Status NativeTransport::ping(size_t host, std::stop_token stop) {
  net::Limit limit{std::chrono::steady_clock::now() + dsn_.readTimeout, stop};
  auto c = take(host, limit);
  if (!c) return c.error();
  std::string ping;
  putVarUInt(ping, kPing);
  if (auto st = (*c)->send(ping, limit); !st) return st;
  for (;;) {
    auto p = (*c)->next(limit);
    if (!p) return p.error();
    if (p->type == kPong) break;
    if (p->type != kProgress) return bad("no pong");
  }
  give(std::move(*c));
  return {};
}

Result<Rows> NativeTransport::run(size_t host, const std::string& sql, const Settings& settings,
                                  bool rows, std::stop_token stop) {
  net::Limit limit{std::chrono::steady_clock::now() + dsn_.readTimeout, stop};
  auto c = take(host, limit);
  if (!c) return c.error();
  Connection& conn = **c;
  if (auto st = conn.send(queryPacket(sql, conn.revision) + emptyData(conn.revision), limit); !st)
    return st.error();
  Rows out;
  if (auto st = conn.finish(limit, &out); !st) {
    if (!isTransportError(st.error()) && strings::startsWith(st.message(), "clickhouse: Code:"))
      give(std::move(*c));
    return st.error();
  }
  give(std::move(*c));
  return out;
}

Status NativeTransport::insert(size_t host, const std::string& head,
                               const std::vector<std::vector<Value>>& rows,
                               const Settings& settings, std::stop_token stop) {
  std::string sql = head;
  bool first = true;
  for (const auto& [k, v] : settings) {
    if (k != "async_insert" && k != "wait_for_async_insert") continue;
    sql += first ? " SETTINGS " : ", ";
    sql += k + " = " + v;
    first = false;
  }
  sql += " VALUES";
  net::Limit limit{std::chrono::steady_clock::now() + dsn_.readTimeout, stop};
  auto c = take(host, limit);
  if (!c) return c.error();
  Connection& conn = **c;
  if (auto st = conn.send(queryPacket(sql, conn.revision) + emptyData(conn.revision), limit); !st)
    return st;
  // The server names the columns in an empty block before it takes the rows.
  for (;;) {
    auto p = conn.next(limit);
    if (!p) return p.error();
    if (p->type == kException) return Error("clickhouse: " + p->exception);
    if (p->type != kData || !p->block) continue;
    auto block = encodeBlock(p->block->columns, rows, conn.revision);
    if (!block) return block.error();
    if (auto st = conn.send(dataPacket(*block, conn.revision) + emptyData(conn.revision), limit);
        !st)
      return st;
    break;
  }
  if (auto st = conn.finish(limit, nullptr); !st) return st;
  give(std::move(*c));
  return {};
}

}  // namespace klv::clickhouse
