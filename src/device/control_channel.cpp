#include "device/control_channel.hpp"

namespace klv::device {

void ControlChannel::Register(std::string projectId, std::string url, std::string login,
                              std::string location, std::optional<std::string> password,
                              std::optional<std::string> globalKey) {
  std::lock_guard lock(mu_);
  settings_ = Settings{std::move(location), std::move(url), std::move(login),
                       std::move(password), std::move(globalKey), std::move(projectId)};
}

std::string ControlChannel::MarshalJSON() const {
  std::lock_guard lock(mu_);
  Json j = Json::object();
  j["type"] = "MQTT";
  j["location"] = settings_.location;
  j["url"] = settings_.url;
  j["login"] = settings_.login;
  j["password"] = settings_.password ? Json(*settings_.password) : Json();
  j["global_key"] = settings_.globalKey ? Json(*settings_.globalKey) : Json();
  j["project_id"] = settings_.projectId;
  return json::dump(j);
}

Status ControlChannel::UnmarshalJSON(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  if (doc->is_null()) return {};
  if (!doc->is_object()) return Error("json: cannot unmarshal " + json::typeName(*doc) + " into mqttClient.T");
  Settings s;
  json::Reader r(*doc, "mqttClient.T");
  std::string type;
  r.read("type", type);
  r.read("location", s.location);
  r.read("url", s.url);
  r.read("login", s.login);
  r.read("password", s.password);
  r.read("global_key", s.globalKey);
  r.read("project_id", s.projectId);
  if (!r.ok()) return r.status();
  std::lock_guard lock(mu_);
  settings_ = std::move(s);
  return {};
}

ControlChannel::Settings ControlChannel::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void ControlChannel::Destroy() {}
bool ControlChannel::IsConnected() const { return false; }

std::string ControlChannel::Location() const {
  std::lock_guard lock(mu_);
  return settings_.location;
}

std::string ControlChannel::ProjectID() const {
  std::lock_guard lock(mu_);
  return settings_.projectId;
}

// Until the connection exists every publication is dropped and reported as done, as while
// disconnected.
Status ControlChannel::Publish(const std::string&, const std::string&, bool) { return {}; }
Status ControlChannel::PublishRaw(const std::string&, const std::string&, bool) { return {}; }
void ControlChannel::Start(Device&) {}
void ControlChannel::Stop() {}
Status ControlChannel::Subscribe(const std::string&, MessageHandler) { return {}; }
Status ControlChannel::Unsubscribe(const std::string&) { return {}; }

}  // namespace klv::device
