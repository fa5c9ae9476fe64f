/*
 * Builds a JSON report of an equipment's enabled parameters, signs it with HMAC-SHA256 under the
 * configured key and posts it to the collection server on a cron schedule. Start reads the
 * variables into a Settings snapshot under the mutex, checks that the crontab has five fields and
 * registers send as the scheduler's job. send copies that snapshot, builds the body through
 * report() and posts it with the signature header. Stop removes the jobs so a later Start adds a
 * fresh one, and Destroy, which the destructor also calls, shuts the scheduler down.
 */
#include "units/data_collector/data_collector.hpp"

#include "platform/crypto.hpp"
#include "platform/strings.hpp"

namespace klv::dataCollector {

namespace {

using namespace std::chrono_literals;

// The five variables New checks the equipment against: a numeric sending method defaulting to 0,
// and four required texts, the crontab defaulting to 06:00 on the first of each month and the key
// marked secure.
std::vector<vars::Declaration> declarations() {
  vars::Declaration method{"sending_method", "number", "Вариант отправки сообщения", 0, 0, Json(0)};
  auto crontab = vars::Declaration::text(
      "crontab", "Crontab строка с расписанием отправки показаний", "0 6 1 * *");
  crontab.required = true;
  auto receiver =
      vars::Declaration::text("email_message_receiver", "Email получателя сообщения", "");
  receiver.required = true;
  auto sender = vars::Declaration::text("senders_identification_data",
                                        "Данные для идентификации отправителя", "");
  sender.required = true;
  sender.exampleText =
      "В данное поле необходимо внести данные необходимые для того чтобы определить отправителя "
      "показателей (Лицевой счет, адрес и т.д.)";
  auto key = vars::Declaration::text("encryption_key", "Код шифрования сообщения", "");
  key.required = true;
  key.secure = true;
  return {method, crontab, receiver, sender, key};
}

// A cron text of exactly five fields: this schedule has no seconds.
bool fiveFields(const std::string& spec) {
  // A descriptor such as @daily is not counted here; the scheduler's Add alone accepts or refuses
  // it.
  if (!spec.empty() && spec[0] == '@') return true;
  std::string_view s = strings::trim(spec);
  // A TZ= or CRON_TZ= prefix is not a field: counting starts after its first space, and with no
  // space nothing is left, the count is 0 and the spec is refused.
  if (strings::startsWith(s, "TZ=") || strings::startsWith(s, "CRON_TZ=")) {
    auto space = s.find(' ');
    s = space == std::string_view::npos ? std::string_view() : strings::trim(s.substr(space));
  }
  // Counts runs of non-blank characters: "0 6  1 * *" with a double space still gives 5, while a
  // six-field spec with seconds gives 6 and is refused.
  int fields = 0;
  bool inField = false;
  for (char c : s) {
    bool blank = c == ' ' || c == '\t';
    if (!blank && !inField) ++fields;
    inField = !blank;
  }
  return fields == 5;
}

}  // namespace

std::optional<Json> report(const equipment::Equipment& e, const Settings& s, int64_t nowMs) {
  Json params = Json::array();
  for (const auto& p : e.Parameters()) {
    if (!p->Enable()) continue;
    Json entry = Json::object();
    entry["description"] = p->Description();
    entry["essence"] = p->Essence();
    entry["measure"] = p->Measure();
    entry["value"] = p->Value().toJson();
    params.push_back(std::move(entry));
  }
  // No enabled parameter means nothing to send; send returns quietly on nullopt.
  if (params.empty()) return std::nullopt;
  Json doc = Json::object();
  doc["id"] = s.sender;
  doc["email"] = s.receiver;
  doc["global_id"] = e.GlobalId();
  doc["index"] = e.Index();
  doc["project_id"] = e.ProjectID();
  doc["description"] = e.Description();
  // The report expires one minute after it was built: nowMs 1000 gives exp 61000.
  doc["exp"] = nowMs + 60'000;
  doc["method"] = s.method;
  doc["params"] = std::move(params);
  return doc;
}

std::string signature(const std::string& key, const std::string& body) {
  std::string b64 = crypto::base64Encode(crypto::hmacSha256(key, body));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

DataCollector::DataCollector(model::Runtime& runtime) : rt_(runtime) {}

DataCollector::~DataCollector() {
  Destroy();
}

bool DataCollector::New(equipment::Equipment& equipment) {
  equipment_ = &equipment;
  log_ = equipment.Log().with("subsystem", "equipment").with("algorithm", "data_collector");
  // The equipment pointer is kept for Start and send; the answer is whatever checkVariables
  // reports for the declarations.
  return equipment.checkVariables(declarations());
}

void DataCollector::Start() {
  if (!equipment_) return;
  auto text = [&](const char* name) {
    auto v = equipment_->Variable(name);
    // A missing variable, or one without text, reads as an empty string.
    return v && v->text() ? *v->text() : std::string();
  };
  Settings s;
  s.receiver = text("email_message_receiver");
  s.sender = text("senders_identification_data");
  s.key = text("encryption_key");
  auto method = equipment_->Variable("sending_method");
  // A sending_method that is not a number falls back to 0.
  s.method = method && method->value.is_number() ? method->value.get<double>() : 0;
  std::string crontab = text("crontab");
  {
    // Stored before the crontab is checked; send copies settings_ under the same mutex.
    std::lock_guard lock(mu_);
    settings_ = s;
  }
  if (crontab.empty()) {
    log_.warn("No crontab variable found");
    return;
  }
  // The scheduler is made once and kept across stops; Stop only removes its jobs.
  if (!scheduler_) scheduler_ = std::make_unique<cron::Scheduler>(rt_.timers, rt_.clock);
  if (!fiveFields(crontab)) {
    log_.error("Error starting job",
               {{"error", "expected exactly 5 fields, found a different number: " + crontab}});
    return;
  }
  // Each firing runs send; Stop's RemoveAll drops this job before a restart adds another.
  auto job = scheduler_->Add(crontab, [this] { send(); });
  if (!job) {
    log_.error("Error starting job", {{"error", job.message()}});
    return;
  }
  scheduler_->Start();
}

void DataCollector::send() {
  if (!equipment_) return;
  Settings s;
  {
    std::lock_guard lock(mu_);
    // Copy under the lock, then build and post without holding it.
    s = settings_;
  }
  auto doc = report(*equipment_, s, rt_.clock.nowMs());
  if (!doc) return;
  std::string body = json::dump(*doc);
  const std::string& base = rt_.config.CollectUrl;
  if (base.empty()) {
    log_.warn("report not sent: no collection server (CollectUrl) is set");
    return;
  }
  // The report carries the project's bearer token and is signed: never over plain HTTP.
  if (!strings::startsWith(strings::lower(base), "https://")) {
    log_.error("Error creating request",
               {{"error", "the collection server address must be https://: " + base}});
    return;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = base + (strings::endsWith(base, "/") ? "api/v1/collect" : "/api/v1/collect");
  // The signature covers the exact body text; the body is moved into the request only after it is
  // signed.
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + equipment_->ProjectID()},
                     {"Signature", signature(s.key, body)}};
  request.body = std::move(body);
  request.timeout = 60s;
  request.connectTimeout = 30s;
  request.keepCutBody = true;
  auto answer = rt_.http.send(request);
  if (!answer) {
    log_.error("Error posting request", {{"error", answer.message()}});
    return;
  }
  // A body that broke off still leaves the status to examine.
  if (!answer->bodyError.empty())
    log_.error("Error reading response", {{"error", answer->bodyError}});
  // 200 is success and 401 only a warning; any other status logs the status line and at most 4096
  // characters of the body.
  if (answer->status == 200) return;
  if (answer->status == 401) {
    log_.warn("Unauthorized to collect server");
    return;
  }
  log_.error("Error posting request",
             {{"status", answer->statusLine}, {"body", strings::clip(answer->body, 4096)}});
}

// Stops running jobs and removes them; the scheduler object stays for the next Start.
void DataCollector::Stop() {
  if (scheduler_) {
    scheduler_->StopJobs();
    scheduler_->RemoveAll();
  }
}

void DataCollector::Destroy() {
  if (scheduler_) scheduler_->Shutdown();
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<DataCollector>(runtime);
}

}  // namespace klv::dataCollector
