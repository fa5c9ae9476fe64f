// The storage methods: thin adapters from a request to the history operations and the storage
// list of the device's storage equipment.
#include <fmt/format.h>

#include "device/handlers.hpp"
#include "storage/storage.hpp"

namespace klv::device::storageMethods {

namespace {

// The equipment the query methods reach.
constexpr uint64_t kStorageIndex = 1000;

// The storage behind an equipment (kept alive by `holder`), or none.
storage::Storage* storageAt(const HandlerContext& dev, uint64_t index,
                            equipment::EquipmentPtr& holder) {
  // A missing equipment, or one whose action is not a Storage, gives null.
  holder = dev.EquipmentById(index);
  return holder ? dynamic_cast<storage::Storage*>(holder->Action()) : nullptr;
}

// Runs one operation on the storage at 1000 and answers {exp, `key`: what it gave}.
template <class Fn>
void answer(HandlerContext& dev, response::Model& reply, const char* key, Fn fn) {
  equipment::EquipmentPtr holder;
  // Every query and deletion goes to equipment 1000, whatever the request names.
  auto* s = storageAt(dev, kStorageIndex, holder);
  if (!s) return reply.setError(rpc::kBadRequest, "equipment not found");
  Result<Json> got = fn(*s);
  // A failing operation becomes a bad-request reply carrying its message.
  if (!got) return reply.setError(rpc::kBadRequest, got.message());
  reply.Result = response::defaultResult(dev.Runtime().clock.nowMs());
  // The output is added to the default result under key, e.g. "records" for queries.
  reply.Result[key] = std::move(*got);
}

// A query: its answer goes under `records`.
template <class Fn>
void query(HandlerContext& dev, response::Model& reply, Fn fn) {
  answer(dev, reply, "records", fn);
}

// A deletion: its outcome goes under `result`.
template <class Fn>
void maintain(HandlerContext& dev, response::Model& reply, Fn fn) {
  answer(dev, reply, "result", fn);
}

}  // namespace

void storageList(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  std::optional<int64_t> index;
  std::optional<bool> active;
  std::optional<std::string> code;
  Json entries;
  params::Decoder d(params);
  d.integer("index", index).flag("active", active).text("code", code).raw("parameters", entries);
  if (!decoded(dev, d, reply, false)) return;
  // parameters may be absent or null, but any other non-array value is refused with a type error.
  if (!entries.is_null() && !entries.is_array()) {
    std::string message = "json: cannot unmarshal " + json::typeName(entries) +
                          " into Go struct field .parameters of type []storage.param";
    dev.Log().debug("Failed to decode param", {{"error", message}});
    return reply.setError(rpc::kBadRequest, message);
  }
  // index, active and code are checked only for presence: active false or an empty code still
  // passes.
  if (!index) return reply.setError(rpc::kBadRequest, "the 'index' field is empty");
  if (!active) return reply.setError(rpc::kBadRequest, "the 'active' field is empty");
  if (!code) return reply.setError(rpc::kBadRequest, "the 'code' field is empty");
  // The exclusive configuration lock covers the whole stop, replace and start sequence.
  std::lock_guard config(dev.ConfigLock());
  equipment::EquipmentPtr holder;
  // A negative index cannot name an equipment, so it is refused before the unsigned cast.
  auto* s = *index < 0 ? nullptr : storageAt(dev, static_cast<uint64_t>(*index), holder);
  if (!s) return reply.setError(rpc::kBadRequest, "equipment not found");
  std::vector<Json> list;
  // A null parameters value becomes an empty list.
  if (entries.is_array()) list.assign(entries.begin(), entries.end());
  // The equipment is stopped around the change and started again even when the change fails.
  holder->Stop();
  auto st = s->SetStorageList(*code, *active, list);
  holder->Start();
  if (!st) return reply.setError(rpc::kBadRequest, st.message());
  // Success answers a bare true, with no expiry.
  reply.Result = true;
}

void storageRecord(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  // The request parameters reach the storage unchanged, and the storage decodes them itself.
  query(dev, reply, [&](storage::Storage& s) { return s.GetDBRecords(params); });
}

void storageRecordGroup(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  query(dev, reply, [&](storage::Storage& s) { return s.GetDBRecordsGroup(params); });
}

void storageHour(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  query(dev, reply, [&](storage::Storage& s) { return s.GetDBHours(params); });
}

void storageHourGroup(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  query(dev, reply, [&](storage::Storage& s) { return s.GetDBHoursGroup(params); });
}

void storageShrinkRecord(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  equipment::EquipmentPtr holder;
  auto* s = storageAt(dev, kStorageIndex, holder);
  if (!s) return reply.setError(rpc::kBadRequest, "equipment not found");
  // The whole range is read into memory: a failure there (out of memory) is answered with
  // neither a result nor an error, and the device goes on.
  Result<storage::ShrinkPage> page = Error("");
  try {
    page = s->GetDBShrinkRecords(params);
  } catch (const std::exception& e) {
    dev.Log().error(fmt::format("Recovered in f {}", e.what()));
    // The null result says nothing of the failure; the message exists only in the log.
    reply.Result = nullptr;
    return;
  }
  if (!page) return reply.setError(rpc::kBadRequest, page.message());
  reply.Result = response::defaultResult(dev.Runtime().clock.nowMs());
  // Unlike query(), the page is spread into the result as records, total count and page count.
  reply.Result["records"] = std::move(page->records);
  reply.Result["count"] = page->count;
  reply.Result["pages"] = page->pages;
}

void storageGetDBBytes(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  query(dev, reply, [&](storage::Storage& s) { return s.GetDBBytes(params); });
}

void storageGetValue(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  query(dev, reply, [&](storage::Storage& s) { return s.GetCurrentValue(params); });
}

void storageGetAlarms(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  query(dev, reply, [&](storage::Storage& s) { return s.GetAlarmRecords(params); });
}

void storageGetDBParamsCount(HandlerContext& dev, const Json& params, response::Model& reply,
                             bool) {
  query(dev, reply, [&](storage::Storage& s) { return s.GetDBParamsCount(params); });
}

void storageDeleteRecord(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  maintain(dev, reply, [&](storage::Storage& s) -> Result<Json> {
    // The deletion's Status is turned into true or its error, so answer() can treat it like a
    // query.
    if (auto st = s.DeleteRecord(params); !st) return st.error();
    return Json(true);
  });
}

void storageDeleteRecordValue(HandlerContext& dev, const Json& params, response::Model& reply,
                              bool) {
  maintain(dev, reply, [&](storage::Storage& s) -> Result<Json> {
    if (auto st = s.DeleteRecordByValue(params); !st) return st.error();
    return Json(true);
  });
}

void storageShrinkValue(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  maintain(dev, reply, [&](storage::Storage& s) -> Result<Json> {
    // The numeric outcome of ShrinkValue becomes the answer under "result".
    auto n = s.ShrinkValue(params);
    if (!n) return n.error();
    return Json(*n);
  });
}

}  // namespace klv::device::storageMethods
