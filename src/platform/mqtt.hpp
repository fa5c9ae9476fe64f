#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/executor.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/task_group.hpp"
#include "platform/timer_service.hpp"

struct mosquitto;
struct mosquitto_message;

namespace klv::mqtt {

// A broker address: tcp://, mqtt:// (plain), ssl://, tls://, mqtts:// (TLS), ws:// and wss://
// (MQTT over a websocket, plain or TLS, at the URL's path).
struct Url {
  bool tls = false;
  bool websocket = false;
  std::string host;
  int port = 0;
  std::string path = "/";
};
Result<Url> parseUrl(const std::string& url);

// Called on the network thread with each message: it must only hand the message on.
using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

struct Options {
  std::string url;
  std::string clientId;
  std::string username;
  std::optional<std::string> password;
  bool cleanSession = true;
  int keepAliveSeconds = 30;
  // A connection that has heard nothing for the keep-alive plus this (an unanswered ping) is
  // lost; so is one whose pending write could not move for `writeTimeout`.
  std::chrono::milliseconds pingTimeout{10'000};
  std::chrono::milliseconds writeTimeout{5'000};
  std::chrono::milliseconds connectTimeout{30'000};
  // Reconnection after a lost connection, with intervals between the starts of two attempts
  // growing up to this (an attempt that hangs until its time-out does not add to it).
  bool autoReconnect = true;
  std::chrono::milliseconds maxReconnectInterval{60'000};
  // Certificate authority for TLS; empty: the system's store.
  std::string caFile;
  // Run on the executor, never on the network thread.
  std::function<void()> onConnect;
  std::function<void(const std::string& error)> onConnectionLost;
  std::function<void()> onReconnecting;
  // Messages on topics subscribed without a handler of their own.
  MessageHandler defaultHandler;
  // In place of `defaultHandler` when set: the same messages with their retained flag.
  std::function<void(const std::string& topic, const std::string& payload, bool retained)>
      retainedHandler;
};

// The outcome of an operation, to be waited for.
class Completion {
 public:
  // True when the operation completed within `timeout`.
  bool wait(std::chrono::milliseconds timeout);
  Status status() const;
  void complete(Status status);
  bool done() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Status status_;
};
using CompletionPtr = std::shared_ptr<Completion>;

class Client;
class Tunnel;

// The one network thread that serves every MQTT connection of the process: epoll over the
// connections' sockets, libmosquitto's reads, writes and keep-alive driven from here.
class Loop {
 public:
  Loop(Executor& executor, TimerService& timers, Logger log);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  size_t connections() const;

 private:
  friend class Client;
  friend class Tunnel;
  struct Registration;
  // A socket of something else the loop drives (a websocket tunnel): network thread only.
  struct Watcher {
    int fd;
    uint32_t events;
    std::function<void(uint32_t)> fn;
  };
  Watcher* watch(int fd, uint32_t events, std::function<void(uint32_t)> fn);
  void rewatch(Watcher* watcher, uint32_t events);
  // The watcher is freed after the current wake-up, so a callback may remove itself.
  void unwatch(Watcher* watcher);
  void freeUnwatched();

  // Runs `fn` on the network thread (at once when called from it).
  void run(std::function<void()> fn);
  // Runs `fn` on the network thread and waits for it.
  void runAndWait(std::function<void()> fn);
  void wantWrite(Registration* reg);
  void loop();
  void service(Registration* reg, uint32_t events);
  void updateInterest(Registration* reg);
  void drop(Registration* reg);
  bool onLoopThread() const { return std::this_thread::get_id() == threadId_.load(); }

  Executor& executor_;
  TimerService& timers_;
  Logger log_;
  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mu_;
  std::vector<std::function<void()>> commands_;
  std::vector<Registration*> writes_;
  bool wakePending_ = false;
  std::atomic<bool> stopping_{false};
  std::set<Registration*> registrations_;  // network thread only
  std::set<Watcher*> watchers_;            // network thread only
  std::vector<Watcher*> unwatched_;        // network thread only
  std::atomic<uint64_t> generation_{0};
  std::atomic<size_t> count_{0};
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
};

// One MQTT 3.1.1 connection driven by a Loop.
class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> create(Loop& loop, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The first connection: no retry inside it. After it succeeded, lost connections are retried
  // when the options say so.
  CompletionPtr Connect();
  CompletionPtr Subscribe(const std::string& topic, int qos, MessageHandler handler);
  CompletionPtr Unsubscribe(const std::string& topic);
  CompletionPtr Publish(const std::string& topic, const std::string& payload, int qos,
                        bool retained);
  // Ends the connection and any reconnection; the client can connect again later.
  void Disconnect();
  bool IsConnected() const { return connected_.load(); }

  // Stops and resumes reading from this connection only (its consumer is full).
  void pauseReading();
  void resumeReading();

  // Ends everything and waits: no handler of this client runs after it returns.
  void close();

  const Options& options() const { return options_; }

 private:
  friend class Loop;
  Client(Loop& loop, Options options, Url url);

  // A connection attempt, in a task: a websocket broker is dialled and upgraded here.
  void attempt(bool first, std::stop_token stop = {});
  void scheduleReconnect();
  void connected(int rc);
  void disconnected(int rc);
  void message(const mosquitto_message* m);
  // Runs the handlers of the messages the last read brought (network thread).
  void deliver();
  // Writes what libmosquitto has queued (under the shared handle lock).
  void flush();
  // Network thread: ends the current connection, when `still` holds for it, and reports it lost
  // (a check made elsewhere may be out of date by the time the network thread runs it).
  void lose(int rc, const std::function<bool(const Loop::Registration&)>& still);
  void finished(int mid);
  // Network thread, once a second: why the connection must be given up, or 0.
  int stalled(Loop::Registration& reg, std::chrono::steady_clock::time_point now) const;
  // The completion of an operation libmosquitto has just queued (`rc`, `mid`); then writes it.
  CompletionPtr submit(int rc, int mid);
  void failPending(const std::string& why);
  static void onConnectCb(mosquitto*, void* obj, int rc);
  static void onDisconnectCb(mosquitto*, void* obj, int rc);
  static void onMessageCb(mosquitto*, void* obj, const mosquitto_message* m);
  static void onPublishCb(mosquitto*, void* obj, int mid);
  static void onSubscribeCb(mosquitto*, void* obj, int mid, int, const int*);
  static void onUnsubscribeCb(mosquitto*, void* obj, int mid);

  Loop& loop_;
  const Options options_;
  const Url url_;
  Logger log_;

  // The live handle; replaced at every connection attempt. Callers of libmosquitto hold the
  // shared lock, the network thread takes it exclusively only to drop a handle.
  mutable std::shared_mutex handleMu_;
  mosquitto* mosq_ = nullptr;
  Loop::Registration* reg_ = nullptr;

  std::atomic<bool> connected_{false};
  std::atomic<bool> wanted_{false};  // a connection is wanted (Connect called, not Disconnect)
  std::atomic<bool> everConnected_{false};
  std::atomic<bool> closed_{false};
  std::chrono::milliseconds backoff_{1000};  // under timersMu_
  Clock::SteadyTime attemptStarted_{};       // under timersMu_

  std::mutex completionsMu_;
  std::map<int, CompletionPtr> pending_;
  std::set<int> early_;  // finished before they were tracked
  CompletionPtr connecting_;

  std::mutex routesMu_;
  std::vector<std::pair<std::string, MessageHandler>> routes_;
  struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
  };
  std::vector<Received> inbox_;  // network thread only

  std::mutex timersMu_;
  Timer reconnect_;
  Timer connectTimeout_;
  TaskGroup tasks_;
};

}  // namespace klv::mqtt
