// Project link, reboot, detach and publish-now of a device.
#include <fmt/format.h>

#include <filesystem>

#include "device/device.hpp"
#include "device/params.hpp"
#include "platform/files.hpp"
#include "platform/strings.hpp"
#include "rpc/reply_topic.hpp"

namespace klv::device {

namespace fs = std::filesystem;

namespace {

constexpr auto kLinkCheck = std::chrono::seconds(5);
constexpr auto kProducerTimeout = std::chrono::seconds(30);

// Every line-break character is removed; spaces and the rest stay.
std::string withoutLineBreaks(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      ++i;
      continue;
    }
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// The part of the link after its first "=", up to the next "=".
std::string linkId(const std::string& url) {
  auto eq = url.find('=');
  if (eq == std::string::npos) return {};
  auto next = url.find('=', eq + 1);
  return url.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
}

}  // namespace

std::string Device::readLink() const {
  auto dir = files::Dir::open(directory_);
  auto text = dir ? dir->read("link.txt") : Result<std::string>(dir.error());
  return text ? withoutLineBreaks(*text) : std::string();
}

void Device::startLinkWatch() {
  std::weak_ptr<Device> weak = weak_from_this();
  // The device's tasks refuse work only once it is destroyed: no link is wanted then.
  (void)tasks_->spawn([weak](std::stop_token) {
    auto self = weak.lock();
    if (!self) return;
    std::string link = self->readLink();
    {
      std::lock_guard lock(self->linkMu_);
      self->lastLink_ = link;
    }
    if (!self->Channel() && !link.empty()) self->startLink(link);
  });
  linkWatch_ = runtime_.timers.every(kLinkCheck, [this] {
    std::string link = readLink();
    {
      std::lock_guard lock(linkMu_);
      if (link == lastLink_) return;
      lastLink_ = link;
    }
    log_.debug("link file update");
    startLink(link);
  });
}

void Device::RequestLink(const std::string& url, std::chrono::milliseconds delay) {
  // A later request within the delay takes the place of this one.
  linkDelay_.after(runtime_.timers, delay, [this, url] { startLink(url); });
}

void Device::startLink(const std::string& url) {
  {
    std::lock_guard lock(linkMu_);
    if (linkRunning_) {
      nextLink_ = url;
      return;
    }
    linkRunning_ = true;
  }
  bool spawned = tasks_->spawn([this, url](std::stop_token) { runLinks(url); });
  if (!spawned) {
    std::lock_guard lock(linkMu_);
    linkRunning_ = false;
  }
}

void Device::LoadConfigOnLink(const std::string& url) {
  {
    std::lock_guard lock(linkMu_);
    if (linkRunning_) {
      nextLink_ = url;
      return;
    }
    linkRunning_ = true;
  }
  runLinks(url);
}

void Device::runLinks(std::string url) {
  // However many links are asked for while one runs, one thread runs them, and only the latest
  // of those waiting is run next.
  while (true) {
    linkOnce(url);
    std::lock_guard lock(linkMu_);
    if (!nextLink_ || tasks_->stopRequested()) {
      nextLink_.reset();
      linkRunning_ = false;
      return;
    }
    url = std::move(*nextLink_);
    nextLink_.reset();
  }
}

void Device::replaceChannel(std::shared_ptr<ControlChannel> channel) {
  std::shared_ptr<providerInt> old;
  {
    std::lock_guard lock(channelMu_);
    old = std::move(channel_);
    channel_ = std::move(channel);
  }
  if (old) {
    old->Stop();
    // Destroyed in the background: request workers still inside it finish first. Once the
    // device is destroyed this is refused, and the channel's last holder destroys it.
    (void)tasks_->spawn([old](std::stop_token) { old->Destroy(); });
  }
}

void Device::DropChannel() {
  replaceChannel(nullptr);
  DeleteProvider();
}

void Device::linkOnce(const std::string& url) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.timeout = kProducerTimeout;
  request.maxBodyBytes = config::transferLimit(runtime_.config);
  auto answer = runtime_.http.send(request, tasks_->token());
  if (!answer) {
    log_.error(fmt::format("error load config on producer {}", url), {{"error", answer.message()}});
    return;
  }
  auto doc = json::parse(answer->body, config::treeLimit(runtime_.config));
  struct Broker {
    std::string url, login, pwd;
  };
  std::string projectId, globalKey, location, src;
  std::optional<Broker> broker;
  Status decoded = doc.status();
  // A null answer is an answer without members: no broker, so the channel goes.
  if (decoded && doc->is_null()) *doc = Json::object();
  if (decoded && !doc->is_object())
    decoded = Error("json: cannot unmarshal " + json::typeName(*doc) + " into producer answer");
  if (decoded) {
    const Json* result = json::member(*doc, "result");
    if (result && !result->is_null()) {
      if (!result->is_object()) {
        decoded =
            Error("json: cannot unmarshal " + json::typeName(*result) + " into producer result");
      } else {
        json::Reader r(*result, "producer.result");
        r.read("projectId", projectId);
        r.read("globalKey", globalKey);
        r.read("location", location);
        r.read("src", src);
        if (const Json* b = r.find("broker"); b && !b->is_null()) {
          if (!b->is_object()) {
            r.fail("json: cannot unmarshal " + json::typeName(*b) + " into producer broker");
          } else {
            Broker br;
            json::Reader rb(*b, "producer.broker");
            rb.read("url", br.url);
            rb.read("login", br.login);
            rb.read("pwd", br.pwd);
            if (!rb.ok()) r.fail(rb.status().message());
            broker = br;
          }
        }
        decoded = r.status();
      }
    }
  }
  if (!decoded) {
    log_.error(fmt::format("error unmarshal config on producer {}", url),
               {{"error", decoded.message()}});
    return;
  }
  replaceChannel(nullptr);
  if (broker) {
    auto channel = std::make_shared<ControlChannel>();
    channel->Register(projectId, broker->url, broker->login, location, broker->pwd, globalKey);
    if (auto st = registerProvider(channel); !st) {
      log_.error(fmt::format("error register provider on producer {}", url),
                 {{"error", st.message()}});
      return;
    }
  }
  auto channel = Channel();
  if (!channel) {
    log_.error("no provider on producer", {{"url", url}});
    return;
  }
  channel->Start(*this);
  announceLink(channel, url, src, projectId);
}

void Device::announceLink(std::shared_ptr<providerInt> channel, std::string url, std::string src,
                          std::string projectId) {
  // Looked at once a second on the timer service: a broker that never answers holds no thread,
  // and the next link replaces the look.
  linkAnnounce_.every(
      runtime_.timers, std::chrono::seconds(1), [this, channel, url, src, projectId] {
        if (!channel->IsConnected()) return true;
        (void)tasks_->spawn([this, channel, url, src, projectId](std::stop_token) {
          std::vector<std::function<void()>> restart;
          for (const auto& entry : Equipments()) {
            restart.emplace_back([e = entry.second] {
              e->Stop();
              e->Start();
            });
          }
          runAll(runtime_.executor, std::move(restart));
          Json reply = Json::object();
          reply["id"] = linkId(url);
          reply["info"] = "link";
          reply["src"] = globalId_;
          reply["dst"] = projectId;
          // The producer names where the answer goes; like a request's src, only a path of
          // text levels is answered.
          auto topic = rpc::ReplyTopic::For(src, "link");
          Status st = topic ? channel->PublishRaw(topic->str(), json::dump(reply), false)
                            : Status(topic.error());
          if (!st)
            log_.error(fmt::format("error publish link to producer {}", url),
                       {{"error", st.message()}});
        });
        return false;
      });
}

}  // namespace klv::device
