#include "bus/provider_bus.hpp"

#include <exception>

namespace klv::bus {

namespace {
constexpr size_t kWorkerBatch = 256;
constexpr size_t kDrainBatch = 64;
}  // namespace

ProviderBus::ProviderBus(Executor& executor, Logger log, size_t threads, size_t capacity)
    : executor_(executor),
      log_(log),
      broker_(log),
      clients_(broker_, log),
      capacity_(capacity == 0 ? 1 : capacity),
      workers_(executor) {
  for (size_t i = 0; i < threads; ++i) {
    workers_.spawnThread([this](std::stop_token stop) { worker(stop); });
  }
}

ProviderBus::~ProviderBus() {
  workers_.stop();
  std::unique_lock lock(poolMu_);
  poolIdle_.wait(lock, [this] { return tokens_ == 0 && drainers_ == 0; });
}

void ProviderBus::Init(const std::string& globalId, int64_t index,
                       const std::shared_ptr<Provider>& provider) {
  auto pending = broker_.Register(globalId, index, provider);
  clients_.ReSubscribe(globalId, index);
  for (auto& p : pending) broker_.SendCommand(globalId, index, p.command, false, p.attribute);
}

bool ProviderBus::Put(Message message, std::stop_token stop) {
  std::unique_lock lock(queueMu_);
  if (queue_.size() >= capacity_) {
    ++waitingProducers_;
    bool room = notFull_.wait(lock, stop, [this] { return queue_.size() < capacity_; });
    --waitingProducers_;
    if (!room) return false;
  }
  queue_.push_back(std::move(message));
  if (waitingConsumers_ > 0) notEmpty_.notify_one();
  return true;
}

void ProviderBus::worker(std::stop_token stop) {
  std::vector<Message> batch;
  std::vector<Delivery> deliveries;
  batch.reserve(kWorkerBatch);
  while (true) {
    {
      std::unique_lock lock(queueMu_);
      if (queue_.empty()) {
        ++waitingConsumers_;
        bool any = notEmpty_.wait(lock, stop, [this] { return !queue_.empty(); });
        --waitingConsumers_;
        if (!any) break;
      }
      size_t n = std::min(kWorkerBatch, queue_.size());
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      if (waitingProducers_ > 0) notFull_.notify_all();
    }
    for (auto& m : batch) {
      auto subscribers = clients_.Find(m);
      if (subscribers.empty()) continue;  // nobody wants it
      auto shared = std::make_shared<const Message>(std::move(m));
      for (auto& s : subscribers) deliveries.push_back(Delivery{std::move(s), shared});
    }
    batch.clear();
    if (!deliveries.empty()) enqueueDeliveries(deliveries);
  }
  log_.debug("stop queue provider");
}

void ProviderBus::enqueueDeliveries(std::vector<Delivery>& batch) {
  std::lock_guard lock(poolMu_);
  for (auto& d : batch) pool_.push_back(std::move(d));
  batch.clear();
  if (tokens_ == 0) postTokenLocked();
}

void ProviderBus::postTokenLocked() {
  ++tokens_;
  executor_.post([this] { drain(); });
}

void ProviderBus::drain() {
  std::unique_lock lock(poolMu_);
  --tokens_;
  ++drainers_;
  for (size_t n = 0; n < kDrainBatch && !pool_.empty(); ++n) {
    Delivery d = std::move(pool_.front());
    pool_.pop_front();
    // Should this delivery block, a queued drainer takes the rest.
    if (!pool_.empty() && tokens_ == 0) postTokenLocked();
    lock.unlock();
    try {
      d.subscriber->ReceiveValue(d.message->Value, d.message->TimeDeposit, d.message->Ctx);
    } catch (const std::exception& e) {
      log_.error("delivery failed", {{"error", e.what()}});
    } catch (...) {
    }
    d = Delivery{};
    lock.lock();
    ++delivered_;
  }
  // Give the executor its thread back now and then, so that long runs of values look like
  // progress rather than a stuck task.
  if (!pool_.empty() && tokens_ == 0) postTokenLocked();
  --drainers_;
  if (tokens_ == 0 && drainers_ == 0) poolIdle_.notify_all();
}

size_t ProviderBus::queueDepth() const {
  std::lock_guard lock(queueMu_);
  return queue_.size();
}

size_t ProviderBus::deliveriesPending() const {
  std::lock_guard lock(poolMu_);
  return pool_.size();
}

uint64_t ProviderBus::delivered() const {
  std::lock_guard lock(poolMu_);
  return delivered_;
}

std::shared_ptr<VirtualParameter> VirtualParameter::New(ProviderBus& bus, std::string id,
                                                        std::string globalId,
                                                        int64_t equipmentIndex, Logger log) {
  return std::shared_ptr<VirtualParameter>(new VirtualParameter(
      bus, std::move(id), std::move(globalId), equipmentIndex, std::move(log)));
}

VirtualParameter::VirtualParameter(ProviderBus& bus, std::string id, std::string globalId,
                                   int64_t equipmentIndex, Logger log)
    : bus_(bus),
      id_(std::move(id)),
      globalId_(std::move(globalId)),
      equipmentIndex_(equipmentIndex),
      log_(std::move(log)) {}

void VirtualParameter::SetSource(source::Record record) { source_ = std::move(record); }
void VirtualParameter::SetReceiveValue(ResultFunction fn) { fn_ = std::move(fn); }
void VirtualParameter::Subscribe() { bus_.Clients().Subscribe(shared_from_this(), source_); }
void VirtualParameter::UnSubscribe() { bus_.Clients().UnSubscribe(*this, source_); }
void VirtualParameter::Send(const Json& command) { bus_.Clients().Send(*this, source_, command); }

void VirtualParameter::ReceiveValue(const std::string& value, int64_t timeDeposit,
                                    const ContextPtr& ctx) {
  if (fn_) {
    fn_(value, timeDeposit, ctx);
  } else {
    std::lock_guard lock(mu_);
    last_ = Received{value, timeDeposit, ctx};
  }
  std::lock_guard lock(mu_);
  if (armed_) {
    signalled_ = true;
    cv_.notify_all();
  }
}

bool VirtualParameter::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  armed_ = true;
  signalled_ = false;
  bool got = cv_.wait(lock, stop, [this] { return signalled_; });
  armed_ = false;
  return got;
}

VirtualParameter::Received VirtualParameter::Result() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace klv::bus
