#include "support/fake_consul.hpp"

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace klv::test {

FakeConsul::FakeConsul(int port) {
  server_.route("/v1/kv/", [this](const HttpServerRequest& r) { return handle(r); });
  port_ = *server_.listen("127.0.0.1", port);
}

void FakeConsul::put(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  kv_[key] = value;
}

std::map<std::string, std::string> FakeConsul::keys() const {
  std::lock_guard lock(mu_);
  return kv_;
}

std::vector<std::string> FakeConsul::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

void FakeConsul::answerListing(int status, std::string body) {
  std::lock_guard lock(mu_);
  listingStatus_ = status;
  listingBody_ = std::move(body);
}

FakeConsul::~FakeConsul() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  released_.notify_all();
  server_.stop();
}

void FakeConsul::refuseWrites(int times, int status) {
  std::lock_guard lock(mu_);
  refusals_ = times;
  refusalStatus_ = status;
}

void FakeConsul::holdWrites() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

int FakeConsul::writesSeen() const {
  std::lock_guard lock(mu_);
  return writes_;
}

HttpServerResponse FakeConsul::handle(const HttpServerRequest& r) {
  std::unique_lock lock(mu_);
  tokens_.push_back(r.header("X-Consul-Token"));
  std::string key = r.path.substr(std::string("/v1/kv/").size());
  if (r.method == "PUT" || r.method == "DELETE") {
    ++writes_;
    if (holding_) {
      released_.wait(lock, [this] { return closing_; });
      return HttpServerResponse{503, "", "text/plain"};
    }
    if (refusals_ > 0) {
      --refusals_;
      return HttpServerResponse{refusalStatus_, "refused", "text/plain"};
    }
  }
  if (r.method == "GET") {
    if (listingStatus_ != 0)
      return HttpServerResponse{listingStatus_, listingBody_, "application/json"};
    Json items = Json::array();
    for (const auto& [k, v] : kv_) {
      if (k.rfind(key, 0) != 0) continue;
      Json item = Json::object();
      item["Key"] = k;
      item["Value"] = crypto::base64Encode(v);
      items.push_back(item);
    }
    if (items.empty()) return HttpServerResponse{404, "", "text/plain"};
    return HttpServerResponse{200, json::dump(items), "application/json"};
  }
  if (r.method == "PUT") {
    kv_[key] = r.body;
    return HttpServerResponse{200, "true", "application/json"};
  }
  if (r.method == "DELETE") {
    kv_.erase(key);
    return HttpServerResponse{200, "true", "application/json"};
  }
  return HttpServerResponse{405, "", "text/plain"};
}

}  // namespace klv::test
