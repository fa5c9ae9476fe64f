/*
 * Sends one HTTP request per call through a fresh libcurl easy handle. send fills a Transfer
 * record that the three callbacks share: onHeader keeps the final status line and checks the
 * announced length, onData appends the body within the limit, and onProgress aborts once the stop
 * token is set. Time bounds come from the request, or from the client's HttpLimits where the
 * request gives none. After the transfer, a cut body is handed back only when the request asks for
 * it and the head arrived; every other failure becomes an Error that tells oversize and
 * cancellation apart from curl's own message.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/net_stream.hpp"
#include "platform/strings.hpp"

namespace klv {

namespace {

// State that one send call shares with its callbacks through curl's user pointers; it lives on
// send's stack, so it outlives every callback that curl_easy_perform makes.
struct Transfer {
  std::string* body;
  size_t limit;
  // Set by either callback just before it returns 0 to stop curl, so send can report an oversized
  // answer instead of curl's generic write error.
  bool tooLarge = false;
  std::stop_token stop;
  std::string* statusLine = nullptr;
  // The head of the final answer has been read in full.
  bool headDone = false;
  // False for HEAD, whose Content-Length describes a body that never comes and so must not be
  // checked against the limit.
  bool expectsBody = true;
  // What the answer announced (Content-Length), when it did.
  std::optional<uint64_t> announced;
};

// Keeps the last status line ("200 OK"): after a redirect or a 100 Continue, the final one.
// An announced length above the limit ends the transfer before any of the body is read.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Each head starts with a status line, including an interim 100 Continue and every redirect hop,
  // so the head flag and the announced length restart with each one.
  if (line.rfind("HTTP/", 0) == 0) {
    auto space = line.find(' ');
    // A status line without a space leaves the kept status line empty.
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    *t->statusLine = std::string(rest);
    t->headDone = false;
    t->announced.reset();
    return size * count;
  }
  // A blank line ends the head; body bytes may follow.
  if (line == "\r\n" || line == "\n") {
    t->headDone = true;
    return size * count;
  }
  constexpr std::string_view kLength = "content-length:";
  // The size check requires at least one character after the colon.
  if (t->expectsBody && line.size() > kLength.size() &&
      strings::iequals(line.substr(0, kLength.size()), kLength)) {
    auto value = strings::parseUnsigned(strings::trim(line.substr(kLength.size())));
    // A length that does not parse is ignored; onData still enforces the limit as bytes arrive.
    if (!value) return size * count;
    t->announced = *value;
    // Returning fewer bytes than given makes curl abort the transfer. With a limit of 1000 and an
    // announced 5000, the transfer stops here and no body byte is read.
    if (*value > t->limit) {
      t->tooLarge = true;
      return 0;
    }
    // The reservation is bounded by the limit, since larger lengths were refused above.
    t->body->reserve(static_cast<size_t>(*value));
  }
  return size * count;
}

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // With 900 bytes kept, a 200-byte chunk and a limit of 1000, 1100 exceeds the limit: the chunk
  // is refused whole and the 900 bytes stay in the body.
  if (t->body->size() + n > t->limit) {
    t->tooLarge = true;
    return 0;
  }
  t->body->append(data, n);
  return n;
}

// curl takes these options as long: negative values become 0 and values beyond long's range become
// its maximum.
long clampToLong(int64_t v) {
  return static_cast<long>(std::clamp<int64_t>(v, 0, std::numeric_limits<long>::max()));
}

// A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK; curl calls this
// repeatedly while the transfer runs, so a stop is noticed even when no data moves.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

}  // namespace

HttpClient::HttpClient() : HttpClient(net::caBundle()) {}

HttpClient::HttpClient(HttpLimits limits) : HttpClient(net::caBundle(), limits) {}

HttpClient::HttpClient(std::string caFile, HttpLimits limits)
    : caFile_(std::move(caFile)), limits_(limits) {
  // Each client pairs this init with the cleanup in its destructor.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}
HttpClient::~HttpClient() {
  curl_global_cleanup();
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
  // The handle is freed on every return path, including the early error returns below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error("curl: cannot create a handle");
  HttpResponse response;
  // Positional initialisation: the values follow the field order body, limit, tooLarge, stop,
  // statusLine.
  Transfer transfer{&response.body, request.maxBodyBytes, false, stop, &response.statusLine};
  transfer.expectsBody = request.method != "HEAD";
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals, which a program with many threads cannot share with it.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // PUT and POST send their body even when it is empty, so the peer is told the length 0; curl
  // reads the bytes from request.body, which outlives the call.
  if (!request.body.empty() || request.method == "PUT" || request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) {
    std::string line = k + ": " + v;
    if (v.empty()) line = k + ";";  // curl's form for a header with an empty value
    headers = curl_slist_append(headers, line.c_str());
  }
  // curl adds "Expect: 100-continue" to larger uploads; peers here do not expect it.
  headers = curl_slist_append(headers, "Expect:");
  // curl keeps only the pointer to this list, so it is freed after curl_easy_perform has returned.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headers,
                                                                          curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // Certificates are always verified: against the system's store, and the extra bundle if any.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // With no extra bundle, curl's default certificate locations apply.
  if (!caFile_.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, crypto::kSystemCaPath);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // Without this, curl never calls the progress callback and the stop token would go unheeded.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // Every request is bounded in time: its own limits where it gives them, the client's otherwise.
  auto pick = [](std::chrono::milliseconds own, std::chrono::milliseconds fallback) {
    return own.count() > 0 ? own : fallback;
  };
  // For example, a request timeout of 0 with the client's total of 600000 ms gives 600000 ms; a
  // result that is not positive sets no bound.
  auto total = pick(request.timeout, limits_.total);
  auto connect = pick(request.connectTimeout, limits_.connect);
  auto slow = pick(request.lowSpeedTimeout, limits_.lowSpeedTime);
  if (total.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clampToLong(total.count()));
  if (connect.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clampToLong(connect.count()));
  // The low-speed check needs both a time and a byte rate. Rounding up: 1500 ms becomes 2 s, and
  // 200 ms becomes 1 s.
  if (slow.count() > 0 && limits_.lowSpeedBytes > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, clampToLong(limits_.lowSpeedBytes));
    // curl counts in whole seconds.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     clampToLong(std::max<int64_t>(1, (slow.count() + 999) / 1000)));
  }

  CURLcode rc = curl_easy_perform(h);
  // Names the announced length when the head gave one above the limit; otherwise the limit was
  // passed while the body streamed in.
  auto tooLarge = [&] {
    if (transfer.announced && *transfer.announced > request.maxBodyBytes)
      return "http: answer of " + std::to_string(*transfer.announced) +
             " bytes is larger than the limit of " + std::to_string(request.maxBodyBytes) +
             " bytes";
    return "http: answer larger than the limit of " + std::to_string(request.maxBodyBytes) +
           " bytes";
  };
  // A cut body is kept only when the head was complete and no stop was requested, so a cancelled
  // transfer is an error even with keepCutBody.
  if (rc != CURLE_OK && request.keepCutBody && transfer.headDone && !stop.stop_requested()) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.bodyError =
        transfer.tooLarge ? tooLarge() : std::string("http: ") + curl_easy_strerror(rc);
    return response;
  }
  // Checked before the curl code, since an oversize stop reaches here as a write error.
  if (transfer.tooLarge) return Error(tooLarge());
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("http: cancelled");
  if (rc != CURLE_OK) {
    // Out of descriptors, curl only says it could not connect.
    if (std::string shortage = files::descriptorShortage(); !shortage.empty())
      return Error("http: " + shortage);
    return Error(std::string("http: ") + curl_easy_strerror(rc));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace klv
