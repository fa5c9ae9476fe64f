/*
 * Moves values from producers to subscribers in two stages. Put, TryPut and PutAll append to a
 * bounded deque under one mutex. Worker threads take up to 256 values at a time, look up each
 * value's live subscribers in the clients table, and package the wanted values into a Batch of
 * deliveries. Batches go into a pool drained by tasks posted on the shared executor, each running
 * up to 64 deliveries before giving its thread back. A token counter keeps at most one drainer
 * posted but not yet started, and the destructor waits until no drainer is posted or running.
 */
#include "bus/provider_bus.hpp"

#include <exception>
#include <thread>

namespace klv::bus {

namespace {
constexpr size_t kWorkerBatch = 256;
constexpr size_t kDrainBatch = 64;
}  // namespace

ProviderBus::ProviderBus(Executor& executor, Logger log, size_t threads, size_t capacity,
                         size_t shards)
    : executor_(executor),
      log_(log),
      broker_(log),
      clients_(broker_, log, shards),
      capacity_(capacity == 0 ? 1 : capacity),
      workers_(executor) {
  for (size_t i = 0; i < threads; ++i) {
    // A fresh group refuses nothing.
    (void)workers_.spawnThread([this](std::stop_token stop) { worker(stop); });
  }
}

// Stops the workers first, then waits until every posted drainer has started and finished, since
// drainers use this object.
ProviderBus::~ProviderBus() {
  workers_.stop();
  std::unique_lock lock(poolMu_);
  poolIdle_.wait(lock, [this] { return tokens_.load() == 0 && drainers_ == 0; });
}

// Registration comes first so that ReSubscribe's broker calls reach the new provider; the commands
// returned by Register are then sent as not retained.
void ProviderBus::Init(const std::string& globalId, int64_t index,
                       const std::shared_ptr<Provider>& provider) {
  auto pending = broker_.Register(globalId, index, provider);
  clients_.ReSubscribe(globalId, index);
  for (auto& p : pending) broker_.SendCommand(globalId, index, p.command, false, p.attribute);
}

// Returns at once when there is room. Otherwise it counts itself as a waiting producer so workers
// know to notify it, and returns false only if stop is requested before room appears.
bool ProviderBus::waitForRoom(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  if (queue_.size() < capacity_) return true;
  ++waitingProducers_;
  bool room = notFull_.wait(lock, stop, [this] { return queue_.size() < capacity_; });
  --waitingProducers_;
  return room;
}

bool ProviderBus::Put(Message message, std::stop_token stop) {
  std::unique_lock lock(queueMu_);
  if (!waitForRoom(lock, stop)) return false;
  queue_.push_back(std::move(message));
  queued_.fetch_add(1, std::memory_order_release);
  // A worker is notified only when one is actually asleep, and only after unlocking, so the woken
  // thread does not block on the mutex again.
  bool wake = waitingConsumers_ > 0;
  lock.unlock();
  if (wake) notEmpty_.notify_one();
  return true;
}

// The message is moved only on success, so a caller whose put failed still holds it.
bool ProviderBus::TryPut(Message& message) {
  std::unique_lock lock(queueMu_);
  if (queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(message));
  queued_.fetch_add(1, std::memory_order_release);
  bool wake = waitingConsumers_ > 0;
  lock.unlock();
  if (wake) notEmpty_.notify_one();
  return true;
}

bool ProviderBus::PutAll(std::vector<Message> messages, std::stop_token stop) {
  size_t next = 0;
  while (next < messages.size()) {
    std::unique_lock lock(queueMu_);
    if (!waitForRoom(lock, stop)) return false;
    // Moves as many messages as fit. For example, with capacity 10, 7 queued and 5 messages, 3 go
    // now and it then waits for room for the last 2; on stop, the messages already moved stay
    // queued and false is returned.
    size_t n = std::min(capacity_ - queue_.size(), messages.size() - next);
    for (size_t i = 0; i < n; ++i) queue_.push_back(std::move(messages[next + i]));
    next += n;
    queued_.fetch_add(n, std::memory_order_release);
    bool wake = waitingConsumers_ > 0;
    lock.unlock();
    if (wake) notEmpty_.notify_one();
  }
  return true;
}

void ProviderBus::worker(std::stop_token stop) {
  std::vector<Message> batch;
  std::vector<std::shared_ptr<source::Subscriber>> found;
  batch.reserve(kWorkerBatch);
  while (!stop.stop_requested()) {
    // A worker looks again a few times before it sleeps: under a steady stream of values the
    // producers then rarely have to wake it.
    for (int spin = 0; spin < 64 && queued_.load(std::memory_order_acquire) == 0; ++spin)
      std::this_thread::yield();
    {
      std::unique_lock lock(queueMu_);
      if (queue_.empty()) {
        ++waitingConsumers_;
        // A false result means stop was requested while the queue was empty, which ends the
        // worker.
        bool any = notEmpty_.wait(lock, stop, [this] { return !queue_.empty(); });
        --waitingConsumers_;
        if (!any) break;
      }
      size_t n = std::min(kWorkerBatch, queue_.size());
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // queued_ mirrors the deque size for readers that take no lock, such as the spin above and
      // queueDepth.
      queued_.fetch_sub(n, std::memory_order_release);
      // notify_all, because several producers may be waiting and the batch may have freed room for
      // all of them.
      if (waitingProducers_ > 0) notFull_.notify_all();
    }
    std::shared_ptr<Batch> out;
    for (auto& m : batch) {
      found.clear();
      // A value with no live subscriber is dropped here and never reaches the pool.
      if (clients_.Find(m, found) == 0) continue;  // nobody wants it
      if (!out) {
        out = std::make_shared<Batch>();
        out->messages.reserve(batch.size());
      }
      size_t index = out->messages.size();
      out->messages.push_back(std::move(m));
      // Each subscriber gets one Delivery that refers to the shared message by index, so fanning
      // out does not copy the value.
      for (auto& s : found) out->deliveries.push_back(Delivery{std::move(s), index});
    }
    batch.clear();
    if (out) enqueueDeliveries(std::move(out));
  }
  log_.debug("stop queue provider");
}

void ProviderBus::enqueueDeliveries(std::shared_ptr<Batch> batch) {
  size_t n = batch->deliveries.size();
  {
    std::lock_guard lock(poolMu_);
    pool_.push_back(std::move(batch));
  }
  // The new deliveries are counted, and then a drainer is posted if none is waiting to start.
  pending_.fetch_add(n);
  ensureDrainer();
}

void ProviderBus::ensureDrainer() {
  // At most one drainer waits to start; while deliveries remain, there always is one, so a
  // delivery that blocks never keeps the others waiting.
  if (tokens_.load(std::memory_order_acquire) != 0 || pending_.load(std::memory_order_acquire) == 0)
    return;
  // Only the caller whose compare-exchange turns tokens_ from 0 to 1 posts a task, so concurrent
  // callers post a single drainer between them.
  size_t expected = 0;
  if (tokens_.compare_exchange_strong(expected, 1)) executor_.post([this] { drain(); });
}

ProviderBus::Delivery* ProviderBus::claim(std::shared_ptr<Batch>& holder) {
  // First from the batch this drainer already holds, without the pool's lock.
  if (holder) {
    // fetch_add lets several drainers holding the same batch claim distinct indexes without a
    // lock; an index past the end means the batch is used up, so the holder drops it.
    size_t i = holder->next.fetch_add(1);
    if (i < holder->deliveries.size()) {
      pending_.fetch_sub(1, std::memory_order_acq_rel);
      return &holder->deliveries[i];
    }
    holder.reset();
  }
  std::lock_guard lock(poolMu_);
  while (!pool_.empty()) {
    auto& front = pool_.front();
    size_t i = front->next.fetch_add(1);
    if (i < front->deliveries.size()) {
      // The drainer keeps a reference to the batch, so its next claims skip the pool lock and the
      // messages outlive the pool entry.
      holder = front;
      pending_.fetch_sub(1, std::memory_order_acq_rel);
      return &front->deliveries[i];
    }
    pool_.pop_front();  // every delivery of it was claimed
  }
  return nullptr;
}

void ProviderBus::drain() {
  {
    // drainers_ is raised before tokens_ falls, so the destructor never sees both at zero while
    // this drainer is starting.
    std::lock_guard lock(poolMu_);
    ++drainers_;
  }
  tokens_.fetch_sub(1);
  std::shared_ptr<Batch> holder;
  uint64_t count = 0;
  for (size_t n = 0; n < kDrainBatch; ++n) {
    Delivery* d = claim(holder);
    if (!d) break;
    // Another drainer is posted as soon as a delivery is taken, so if ReceiveValue blocks, the
    // remaining deliveries still make progress.
    ensureDrainer();
    const Message& m = holder->messages[d->message];
    try {
      // A throwing subscriber is logged, or ignored if what it threw is not a std::exception, and
      // the drainer goes on to its next claim.
      d->subscriber->ReceiveValue(m.Value, m.TimeDeposit, m.Ctx);
    } catch (const std::exception& e) {
      log_.error("delivery failed", {{"error", e.what()}});
    } catch (...) {
    }
    d->subscriber.reset();  // a subscriber is not kept alive by a finished delivery
    ++count;
  }
  holder.reset();
  delivered_.fetch_add(count, std::memory_order_relaxed);
  // Giving the thread back now and then lets long runs of values look like progress to the
  // executor rather than a stuck task.
  ensureDrainer();
  std::lock_guard lock(poolMu_);
  --drainers_;
  // The last drainer to finish, with no token outstanding, wakes the destructor.
  if (tokens_.load() == 0 && drainers_ == 0) poolIdle_.notify_all();
}

// Read without the queue lock, so it may lag behind a put or take happening at the same time.
size_t ProviderBus::queueDepth() const {
  return queued_.load();
}

// Counts only unclaimed deliveries; those already running in a drainer are not included.
size_t ProviderBus::deliveriesPending() const {
  return pending_.load();
}

uint64_t ProviderBus::delivered() const {
  return delivered_.load();
}

// Construction goes only through New, so the object is always owned by a shared_ptr, which
// Subscribe needs for shared_from_this.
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

void VirtualParameter::SetSource(source::Record record) {
  source_ = std::move(record);
}
void VirtualParameter::SetReceiveValue(ResultFunction fn) {
  fn_ = std::move(fn);
}
// The clients table keeps only a weak reference, so the caller must hold the returned pointer for
// values to arrive.
void VirtualParameter::Subscribe() {
  bus_.Clients().Subscribe(shared_from_this(), source_);
}
void VirtualParameter::UnSubscribe() {
  bus_.Clients().UnSubscribe(*this, source_);
}
void VirtualParameter::Send(const Json& command) {
  bus_.Clients().Send(*this, source_, command);
}

void VirtualParameter::ReceiveValue(const std::string& value, int64_t timeDeposit,
                                    const ContextPtr& ctx) {
  // With a callback set, the value is passed on and last_ is left unchanged; without one, the
  // value is stored for Result.
  if (fn_) {
    fn_(value, timeDeposit, ctx);
  } else {
    std::lock_guard lock(mu_);
    last_ = Received{value, timeDeposit, ctx};
  }
  std::lock_guard lock(mu_);
  // Only a thread inside Wait sets armed_, so values that arrive while nobody waits do not satisfy
  // a later Wait.
  if (armed_) {
    signalled_ = true;
    cv_.notify_all();
  }
}

// Clears signalled_ on entry, so only a value received after the call counts; returns false if
// stop ends the wait first.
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
