// An RPC request as it arrives on a device's topic: decoded, its parameters deciphered with the
// device's or an equipment's key, its reply address checked and its reply encoded; replies of
// peers decoded. Properties: a 5001 refusal is one of the fixed texts whatever was deciphered
// (so it can tell nothing of the plain text), a device that requires enciphered requests takes
// none enciphered with an empty key, and every reply topic the check lets through is a
// topic the broker library takes for publishing, made of exactly the requester's levels.
#include <mosquitto.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "rpc/cipher.hpp"
#include "rpc/messages.hpp"
#include "rpc/reply_topic.hpp"

namespace {

using namespace klv;

void require(bool property) {
  if (!property) std::abort();
}

void checkRefusal(const request::Model& req, const std::string& refusal) {
  std::set<std::string> allowed = {std::string(request::kParamsNotDeciphered),
                                   std::string(request::kParamsNotEnciphered)};
  if (req.ParamsRaw.is_object() && req.ParamsRaw.contains("equipment_code")) {
    const Json& code = req.ParamsRaw["equipment_code"];
    std::string sent = code.is_string() ? code.get<std::string>() : json::dump(code);
    for (auto what : {request::kNotApply, request::kNoData, request::kDataNotDeciphered})
      allowed.insert(request::equipmentCodeError(sent, what));
  }
  require(allowed.count(refusal) == 1);
}

void checkReplyTopic(std::string_view src) {
  auto topic = rpc::ReplyTopic::For(src);
  if (!topic) return;
  const std::string& t = topic->str();
  require(t == "/" + std::string(src) + "/resp");
  require(mosquitto_validate_utf8(t.data(), static_cast<int>(t.size())) == MOSQ_ERR_SUCCESS);
  require(mosquitto_pub_topic_check2(t.data(), t.size()) == MOSQ_ERR_SUCCESS);
  // Levels: the leading "/" gives one empty level; no other level is empty or relative.
  size_t start = 1;
  for (size_t at = 1; at <= t.size(); ++at) {
    if (at < t.size() && t[at] != '/') continue;
    std::string_view level(t.data() + start, at - start);
    require(!level.empty() && level != "." && level != "..");
    start = at + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  request::Model req;
  if (request::Decode(text, req)) {
    // The request's id chooses whether the device has a key and requires enciphered requests.
    if (req.Id & 1) req.GlobalKey = "device-key";
    auto keys = [] {
      return std::vector<request::EquipmentKey>{
          {"boiler", std::string("k-boiler")}, {"pump", std::nullopt}, {"open", std::string()}};
    };
    std::string why;
    request::Model raw = req;
    const bool strict = (req.Id & 2) != 0;
    auto st = request::Decrypt(req, keys, {strict, &why});
    if (!st) checkRefusal(raw, st.message());
    // A device that requires enciphered requests accepts none enciphered with a key anyone has.
    if (st && strict && raw.GlobalKey) require(req.GlobalKey && !req.GlobalKey->empty());
    checkReplyTopic(req.Source);
    auto reply = response::NewModel(req, "d1", 1'700'000'000'000);
    (void)response::Encode(reply);
  }
  checkReplyTopic(text);
  (void)response::Decode(text);
  (void)rpc::KeyDecrypt("device-key", text);
  return 0;
}
