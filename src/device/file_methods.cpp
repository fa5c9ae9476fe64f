// File transfer methods of a device.
#include <fmt/format.h>

#include <filesystem>

#include "device/handlers.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/strings.hpp"

namespace klv::device::fileMethods {

namespace fs = std::filesystem;

namespace {

struct FileEntry {
  std::string name;
  std::string url;
  std::string vpath;
  int64_t id = 0;
};

// Decodes and validates the `files` member: every entry needs name, url (http or https),
// vpath and a non-zero id.
Status readFiles(const Json& params, std::vector<FileEntry>& out, std::string& auth) {
  params::Decoder d(params);
  Json files;
  d.text("auth", auth).raw("files", files);
  if (auto st = d.status(); !st) return st;
  if (files.is_null()) return params::required("files", "");
  if (!files.is_array())
    return Error("1 error(s) decoding:\n\n* 'files' expected a slice, got '" +
                 json::typeName(files) + "'");
  for (const auto& item : files) {
    FileEntry e;
    params::Decoder fd(item.is_object() ? item : Json::object());
    if (!item.is_object())
      return Error("1 error(s) decoding:\n\n* 'files' expected a map, got '" +
                   json::typeName(item) + "'");
    fd.text("name", e.name).text("url", e.url).text("vpath", e.vpath).integer("id", e.id);
    if (auto st = fd.status(); !st) return st;
    for (auto st : {params::required("name", e.name), params::required("url", e.url),
                    params::httpUrl("url", e.url), params::required("vpath", e.vpath),
                    params::nonZero("id", e.id)}) {
      if (!st) return st;
    }
    out.push_back(std::move(e));
  }
  return {};
}

Json transferResult(int64_t id, const std::string& md5, const char* action, long status,
                    const std::string& error, int64_t nowMs) {
  Json j = Json::object();
  j["id"] = id;
  j["md5"] = md5;
  j["action"] = action;
  j["status"] = status;
  if (!error.empty()) j["error"] = error;
  j["exp"] = nowMs + 60'000;
  return j;
}

// What a transfer result tells of a peer's answer other than 200: the start of its body. An
// error page may be as large as a file (and grows six-fold as JSON text when it is binary); the
// result goes out on the control channel.
constexpr size_t kPeerErrorBytes = 4096;

std::string peerError(const HttpResponse& answer) {
  return strings::clip(answer.body, kPeerErrorBytes);
}

// However many transfers a device is asked for, a few run and a bounded number wait.
constexpr const char* kTooManyTransfers = "too many file transfers waiting";

// A transfer's outcome on "<globalId>/transfer".
void publishTransfer(HandlerContext& dev, Json result, const char* failure) {
  if (auto st = dev.Publish(dev.GlobalId() + "/transfer", json::dump(result), false); !st)
    dev.Log().error(fmt::format(fmt::runtime(failure), st.message()), {{"error", st.message()}});
}

}  // namespace

void diskCatalogue(HandlerContext& dev, const Json&, response::Model& reply, bool) {
  Json result = dev.Files().FileList().toJson();
  result["exp"] = dev.Runtime().clock.nowMs() + 60'000;
  reply.Result = std::move(result);
}

void diskUpload(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  std::vector<FileEntry> entries;
  std::string auth;
  if (auto st = readFiles(params, entries, auth); !st)
    return reply.setError(rpc::kBadRequest, st.message());
  // The transfers run after the reply, with no lock of the device held, in the device's lane.
  bool queued = dev.Transfers().submit([&dev, entries, auth](std::stop_token stop) {
    auto list = dev.Files().FileList();
    for (const auto& e : entries) {
      auto category = list.categories.find(e.vpath);
      if (category == list.categories.end()) continue;
      auto item = std::find_if(category->second.begin(), category->second.end(),
                               [&](const fileRouter::Item& i) { return i.name == e.name; });
      if (item == category->second.end()) continue;  // not there: no request, no result
      std::string directory =
          e.vpath == "equipment*" ? dev.Directory() : dev.Files().DirectoryOf(e.name).value_or("");
      auto bytes = dev.Files().ReadFile(e.name, directory);
      if (!bytes) continue;
      HttpRequest put;
      put.method = "PUT";
      put.url = e.url;
      put.body = *bytes;
      put.headers = {{"Content-Type", "application/json"}};
      if (!auth.empty()) put.headers.emplace_back("Authorization", "Bearer " + auth);
      put.maxBodyBytes = config::transferLimit(dev.Runtime().config);
      auto answer = dev.Runtime().http.send(put, stop);
      long status = answer ? answer->status : 0;
      std::string error = !answer ? answer.message() : status != 200 ? peerError(*answer) : "";
      if (auto st = dev.Publish(dev.GlobalId() + "/transfer",
                                json::dump(transferResult(e.id, item->md5, "upload", status, error,
                                                          dev.Runtime().clock.nowMs())),
                                false);
          !st)
        dev.Log().error("error uploading file", {{"error", st.message()}});
    }
  });
  if (!queued) reply.setError(rpc::kBadRequest, kTooManyTransfers);
}

void diskDownload(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  std::vector<FileEntry> entries;
  std::string auth;
  if (auto st = readFiles(params, entries, auth); !st)
    return reply.setError(rpc::kBadRequest, st.message());
  auto done = [&] {
    reply.Result = response::defaultResult(dev.Runtime().clock.nowMs());
    reply.Result["result"] = true;
  };
  if (entries.empty()) return done();
  FileEntry e = entries.front();  // only the first entry is fetched
  bool queued = dev.Transfers().submit([&dev, e, auth](std::stop_token stop) {
    auto finish = [&](const std::string& md5, long status, const std::string& error) {
      publishTransfer(
          dev, transferResult(e.id, md5, "download", status, error, dev.Runtime().clock.nowMs()),
          "error sending download response: {}");
    };
    const auto& config = dev.Runtime().config;
    HttpRequest get;
    get.url = e.url;
    if (!auth.empty()) get.headers.emplace_back("Authorization", "Bearer " + auth);
    // A body beyond the limit is refused on its announced length or cut off when it passes it.
    get.maxBodyBytes = config::transferLimit(config);
    auto answer = dev.Runtime().http.send(get, stop);
    if (!answer) return finish("", 0, answer.message());
    if (answer->status != 200) return finish("", answer->status, peerError(*answer));
    const std::string& bytes = answer->body;
    if (e.vpath == "equipment*") {
      auto doc = json::parse(bytes, config::treeLimit(config));
      auto downloaded = std::make_shared<equipment::Equipment>();
      Status st = doc ? downloaded->Decode(*doc, dev.Log()) : doc.status();
      if (!st)
        return finish("", answer->status,
                      fmt::format("equipment.json unmarshal error: {}", st.message()));
      // Only indexes 0 to 9999 have a file; any other would be answered as saved and be lost.
      if (downloaded->Index() < 0 || downloaded->Index() > 9999)
        return finish(
            "", answer->status,
            fmt::format("SaveEquipment error: index {} is outside 0..9999", downloaded->Index()));
      // Only the local write happens under the configuration lock, never the transfer.
      std::lock_guard config(dev.ConfigLock());
      if (!dev.SaveEquipment(*downloaded))
        return finish("", answer->status,
                      fmt::format("SaveEquipment error: {}", downloaded->Index()));
      // The running equipment keeps its configuration until the device loads the file again.
      if (auto running = dev.EquipmentById(static_cast<uint64_t>(downloaded->Index())))
        running->SetChange(true);
    } else {
      if (!files::isPlainFileName(e.name))
        return finish("", answer->status,
                      fmt::format("FileSave error: invalid file name {}", e.name));
      auto kind = fileRouter::FileRouter::CheckType(bytes);
      std::string found(fileRouter::categoryName(kind.category));
      if (found != e.vpath)
        return finish("", answer->status, fmt::format("save error. wrong vpath. need: {}", found));
      if (auto st = dev.Files().FileSave(e.name, bytes); !st)
        return finish("", answer->status, fmt::format("FileSave error: {}", st.message()));
    }
    finish(crypto::base64Encode(crypto::md5(bytes)), answer->status, "");
  });
  if (!queued) return reply.setError(rpc::kBadRequest, kTooManyTransfers);
  done();
}

void diskDeleteFile(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  std::string name, vpath;
  params::Decoder d(params);
  d.text("name", name).text("vpath", vpath);
  if (auto st = d.status(); !st) return reply.setError(rpc::kBadRequest, st.message());
  for (auto st : {params::required("name", name), params::required("vpath", vpath)}) {
    if (!st) return reply.setError(rpc::kBadRequest, st.message());
  }
  std::lock_guard config(dev.ConfigLock());
  bool done;
  if (vpath == "equipment*") {
    std::string number = strings::lower(name);
    if (strings::endsWith(number, ".json")) number.resize(number.size() - 5);
    auto index = strings::parseUnsigned(number);
    if (!index) return reply.setError(rpc::kBadRequest, "error converting equipment name to int");
    if (auto e = dev.EquipmentById(*index)) {
      e->Stop();
      e->Destroy();
    }
    dev.DeleteEquipments(*index);
    done = true;
  } else {
    if (vpath == "transform") {
      for (const auto& [i, e] : dev.Equipments()) {
        for (const auto& p : e->Parameters()) {
          auto file = p->Transform().record().file();
          if (file && *file == name)
            return reply.setError(rpc::kBadRequest, "file used. The operation is canceled");
        }
      }
    }
    // Only files of this device's own store are deleted: shared tables and log files stay.
    auto directory = dev.Files().DirectoryOf(name);
    done =
        !directory || *directory == dev.Files().Directory() ? dev.Files().FileDelete(name) : false;
  }
  if (!done) return reply.setError(rpc::kBadRequest, "error executing the operation");
  reply.Result = response::defaultResult(dev.Runtime().clock.nowMs());
  reply.Result["result"] = true;
}

}  // namespace klv::device::fileMethods
