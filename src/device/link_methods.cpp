// Link, reboot, detach and publish-now, and the service ping.
#include <fmt/format.h>

#include "device/handlers.hpp"
#include "platform/strings.hpp"

namespace klv::device {

namespace serviceMethods {

// Answers "pong" and an expiry ten seconds ahead, and adds the indexes of equipments whose
// algorithm is "storage"; that member is left out when there are none. The parameters and the save
// flag are not read.
void ping(HandlerContext& dev, const Json&, response::Model& reply, bool) {
  Json result = Json::object();
  result["Ping"] = "pong";
  Json storage = Json::array();
  for (const auto& [index, e] : dev.Equipments()) {
    if (e->Algorithm() == "storage") storage.push_back(e->Index());
  }
  if (!storage.empty()) result["storage_indexes"] = std::move(storage);
  result["exp"] = dev.Runtime().clock.nowMs() / 1000 + 10;  // seconds, unlike every other exp
  reply.Result = std::move(result);
}

}  // namespace serviceMethods

namespace linkMethods {

// "link" must decode and be non-empty. The reply, with an expiry a minute ahead, is filled at
// once.
void setLink(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  std::string link;
  params::Decoder decoder(params);
  decoder.text("link", link);
  Status st = decoder.status();
  if (st) st = params::required("link", link);
  if (!st) {
    reply.setError(rpc::kBadRequest, st.message());
    return;
  }
  Json result = Json::object();
  result["exp"] = dev.Runtime().clock.nowMs() + 60'000;
  result["result"] = true;
  reply.Result = std::move(result);
  // The link itself starts a second later, so another setLink within that second takes this one's
  // place.
  dev.RequestLink(link, std::chrono::seconds(1));
}

// On success the reply is left as it is. A bad flag, integer or delay answers kBadRequest and is
// logged at debug level.
void DeviceReboot(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  bool hardReset = false;
  int64_t delay = 0;
  params::Decoder decoder(params);
  decoder.flag("hard_reset", hardReset).integer("delay", delay);
  if (auto st = decoder.status(); !st) {
    dev.Log().debug("Failed to decode param", {{"error", st.message()}});
    reply.setError(rpc::kBadRequest, st.message());
    return;
  }
  auto wait = rebootDelay(delay);
  if (!wait) {
    dev.Log().debug("Failed to decode param", {{"error", wait.message()}});
    reply.setError(rpc::kBadRequest, wait.message());
    return;
  }
  dev.ScheduleReboot(*wait, hardReset);
}

// Worked values: a delay of 0 or -5 gives 1000 ms, 90 gives 90000 ms, and 2592001 (one past thirty
// days) is refused.
Result<std::chrono::milliseconds> rebootDelay(int64_t seconds) {
  if (seconds <= 0) return std::chrono::milliseconds(1000);
  // Refused rather than cut: a delay of centuries would otherwise overflow into "now".
  if (seconds > kMaxRebootDelaySeconds)
    return Error(
        fmt::format("the 'delay' field is too large (at most {} seconds)", kMaxRebootDelaySeconds));
  // At most 2592000 × 1000 ms, far inside int64.
  return std::chrono::milliseconds(seconds * 1000);
}

// Each equipment takes its index padded by pad4 as its code. Its action is detached when it
// supports that, and detach failures are only logged. It is then saved and restarted before the
// channel is dropped.
void detach(HandlerContext& dev, const Json&, response::Model&, bool) {
  for (const auto& [index, e] : dev.Equipments()) {
    e->SetCode(strings::pad4(e->Index()));
    if (auto* d = dynamic_cast<equipment::Detachable*>(e->Action())) {
      if (auto st = d->Detach(); !st)
        dev.Log().error(fmt::format("error detach response: {}", st.message()));
    }
    dev.SaveEquipment(*e);
    e->Stop();
    e->Start();
  }
  // No reply is sent: the channel that would carry it is gone.
  dev.DropChannel();
}

// With neither index nor code, every equipment is sent. Otherwise an equipment is sent when either
// its index or its code matches. Each send is forced on a device task, and the reply stays empty
// on success.
void publishNow(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  std::optional<int64_t> index;
  std::optional<std::string> code;
  params::Decoder decoder(params);
  decoder.integer("index", index).text("code", code);
  if (auto st = decoder.status(); !st) {
    reply.setError(rpc::kBadRequest, st.message());
    return;
  }
  for (const auto& entry : dev.Equipments()) {
    const equipment::EquipmentPtr& e = entry.second;
    bool wanted =
        (!index && !code) || (index && *index == e->Index()) || (code && *code == e->Code());
    if (!wanted) continue;
    // The device's tasks refuse work only once it is destroyed.
    (void)dev.Tasks().spawn([&dev, e](std::stop_token) { dev.Send(*e, true); });
  }
}

}  // namespace linkMethods

}  // namespace klv::device
