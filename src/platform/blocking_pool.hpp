#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace klv {

// Runs blocking field I/O (a Modbus exchange that may wait seconds for a silent server) on a
// bounded set of threads of its own: dead servers cost queued work, not threads, and never hold
// up the shared executor. Each lane has threads of its own: sources whose last exchange worked,
// sources that have not had one yet, and sources whose last exchange failed; so however many
// servers are dead, the healthy ones keep their cadence.
class BlockingPool {
 public:
  enum class Lane { healthy, fresh, failing };
  static constexpr size_t kLanes = 3;

  // Up to `threadsPerLane` threads in each lane, started when work first needs them.
  explicit BlockingPool(size_t threadsPerLane);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False (and nothing runs) once the pool is stopping.
  bool post(Lane lane, std::function<void()> task);
  // Ends the threads after the tasks they run; queued tasks are dropped.
  void stop();

  size_t threads() const;
  size_t queued() const;

 private:
  struct Queue {
    std::deque<std::function<void()>> tasks;
    size_t threads = 0;
    size_t idle = 0;
  };
  void run(Queue& queue);

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Queue lanes_[kLanes];
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace klv
