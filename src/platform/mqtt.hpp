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

// A handler recorded under a topic by a component that shares one connection with others: `id`
// removes exactly that handler again (0: nothing was recorded); `status` is the broker's answer.
struct Subscription {
  uint64_t id = 0;
  Status status;
};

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
  // An attempt is given up (its socket, and a websocket's tunnel, closed) when the network dial
  // (with TLS and a websocket's upgrade) has not finished within `dialTimeout`, or the broker has
  // not accepted the connection within `connectTimeout` after that.
  std::chrono::milliseconds dialTimeout{30'000};
  std::chrono::milliseconds connectTimeout{30'000};
  // While reading is paused, the connection goes on reading (so keep-alive answers are seen) and
  // holds the messages back; reading stops only once this much is held.
  size_t holdLimit = 8 << 20;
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

// The outcome of an operation: waited for, or handed to a callback.
class Completion {
 public:
  // True when the operation completed within `timeout`.
  bool wait(std::chrono::milliseconds timeout);
  Status status() const;
  void complete(Status status);
  bool done() const;
  // Runs `fn` with the outcome on the executor once the operation has completed (at once when it
  // has already).
  void then(Executor& executor, std::function<void(const Status&)> fn);
  // The same, or `fn(std::nullopt)` (from the timer service, on the executor) when the operation
  // has not completed within `timeout`: exactly one of the two runs.
  void then(TimerService& timers, Executor& executor, std::chrono::milliseconds timeout,
            std::function<void(const std::optional<Status>&)> fn);

 private:
  struct Callback {
    Executor* executor;
    std::function<void(const Status&)> fn;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Status status_;
  std::vector<Callback> callbacks_;
};
using CompletionPtr = std::shared_ptr<Completion>;

class Client;
class Tunnel;
class WsConnector;

// The one network thread that serves every MQTT connection of the process: epoll over the
// connections' sockets, libmosquitto's reads, writes and keep-alive driven from here.
class Loop {
 public:
  Loop(Executor& executor, TimerService& timers, Logger log);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  size_t connections() const;

  // Connections up now and connections made again (after a loss or a new start of a client
  // that had been connected), per broker address (host:port, never credentials).
  struct BrokerState {
    std::string broker;
    size_t up = 0;
    uint64_t reconnects = 0;
  };
  std::vector<BrokerState> brokers() const;

  // Runs `fn` on the network thread (at once when called from it).
  void run(std::function<void()> fn);
  // Runs `fn` on the network thread and waits for it.
  void runAndWait(std::function<void()> fn);

 private:
  friend class Client;
  friend class Tunnel;
  friend class WsConnector;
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

  void wantWrite(Registration* reg);
  void loop();
  void service(Registration* reg, uint32_t events);
  void updateInterest(Registration* reg);
  void drop(Registration* reg);
  // A dropped registration is freed after the current wake-up: events of it may still be listed.
  void retire(Registration* reg);
  bool onLoopThread() const { return std::this_thread::get_id() == threadId_.load(); }
  void noteConnected(const std::string& broker, bool again);
  void noteLost(const std::string& broker);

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
  std::vector<Registration*> retired_;     // network thread only
  std::atomic<uint64_t> generation_{0};
  std::atomic<size_t> count_{0};
  mutable std::mutex brokersMu_;  // a leaf
  std::map<std::string, BrokerState> brokers_;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
};

// One MQTT 3.1.1 connection driven by a Loop.
//
// A connection attempt owns everything it opens (the libmosquitto handle and its socket, a
// websocket's dial and tunnel) until it succeeds, fails or is given up; whatever it ends in, what
// it opened is closed at once. There is at most one attempt at a time, and none while a
// connection is up: `Connect` then answers with the live connection or the attempt under way.
// Nothing of an attempt waits on a thread: the dial, the upgrade and the broker's answer are
// events of the network thread, and the time-outs are timers.
class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> create(Loop& loop, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The first connection: no retry inside it. After it succeeded, lost connections are retried
  // when the options say so. Completes by the attempt's time-outs at the latest.
  CompletionPtr Connect();
  CompletionPtr Subscribe(const std::string& topic, int qos, MessageHandler handler);
  CompletionPtr Unsubscribe(const std::string& topic);
  CompletionPtr Publish(const std::string& topic, const std::string& payload, int qos,
                        bool retained);
  // Ends the connection, an attempt under way and any reconnection; the client can connect again
  // later.
  void Disconnect();
  bool IsConnected() const { return connected_.load(); }
  // A connection attempt is under way.
  bool Connecting() const;

  // Stops and resumes handing this connection's messages on (its consumer is full). The
  // connection goes on reading, so its keep-alive holds, up to `holdLimit` held back.
  void pauseReading();
  void resumeReading();

  // Ends everything and waits: no handler of this client runs after it returns.
  void close();

  const Options& options() const { return options_; }

 private:
  friend class Loop;
  struct Attempt;
  Client(Loop& loop, Options options, Url url);

  // Starts an attempt (under stateMu_); the caller launches it after releasing the lock.
  std::shared_ptr<Attempt> beginLocked(bool first);
  void launch(const std::shared_ptr<Attempt>& attempt);
  // On the executor: the handle, name resolution, the non-blocking connect.
  void prepare(const std::shared_ptr<Attempt>& attempt);
  // Network thread: the attempt's handle joins the loop, unless the attempt is over.
  bool install(const std::shared_ptr<Attempt>& attempt, mosquitto* mosq, int fd);
  // Network thread: the websocket is up; libmosquitto connects to the tunnel's inner end.
  Result<int> connectInner(const std::shared_ptr<Attempt>& attempt, mosquitto* mosq, int port);
  bool current(const std::shared_ptr<Attempt>& attempt) const;
  // Arms the attempt's time-out.
  void expireAfter(const std::shared_ptr<Attempt>& attempt, std::chrono::milliseconds after);
  void scheduleReconnect();
  void connected(int rc);
  // Network thread: the connection or the attempt is over: closes everything it opened and
  // reports it (`why` describes a failed attempt).
  void ended(int rc, const std::string& why = {});
  // Network thread: closes the handle, its socket, the tunnel and a dial (under handleMu_).
  void teardownLocked();
  void message(const mosquitto_message* m);
  // Runs the handlers of the messages read so far, unless reading is paused (network thread).
  void deliver();
  // Writes what libmosquitto has queued (under the shared handle lock).
  void flush();
  // Network thread: ends the current connection, when `still` holds for it, and reports it lost
  // (a check made elsewhere may be out of date by the time the network thread runs it).
  void lose(int rc, const std::function<bool(const Loop::Registration&)>& still);
  void finished(int mid);
  // Network thread, once a second: why the connection must be given up, or 0.
  int stalled(Loop::Registration& reg, std::chrono::steady_clock::time_point now) const;
  // Network thread: reading is wanted (not paused, or paused with room to hold more).
  bool wantsInput() const;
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
  const std::string broker_;  // host:port, for the loop's counts
  Logger log_;

  // The live handle. Changed only on the network thread, under the exclusive lock; callers of
  // libmosquitto hold it shared.
  mutable std::shared_mutex handleMu_;
  mosquitto* mosq_ = nullptr;
  Loop::Registration* reg_ = nullptr;
  std::weak_ptr<Tunnel> tunnel_;  // network thread only

  // The attempt under way, whether a connection is wanted, and the client's end.
  mutable std::mutex stateMu_;
  std::shared_ptr<Attempt> attempt_;
  uint64_t attempts_ = 0;
  bool wanted_ = false;  // Connect called, not Disconnect
  bool closed_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<bool> everConnected_{false};

  std::mutex completionsMu_;
  std::map<int, CompletionPtr> pending_;
  std::set<int> early_;  // finished before they were tracked

  std::mutex routesMu_;
  std::vector<std::pair<std::string, MessageHandler>> routes_;
  struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
  };
  // Network thread only: messages read and not yet handed on, their bytes, and the pause.
  std::deque<Received> inbox_;
  size_t held_ = 0;
  bool paused_ = false;

  std::mutex timersMu_;
  std::chrono::milliseconds backoff_{1000};  // under timersMu_
  Clock::SteadyTime attemptStarted_{};       // under timersMu_
  Timer reconnect_;
  TaskGroup tasks_;
};

// Issues a subscription (`subscribe`) or an unsubscription of `topic` after its caller changed
// its record of the topic, outside the caller's lock. Two threads that change the record one
// after the other may issue in the other order, which would leave the broker (and the client's
// handler) out of step with the record; so the record (`recorded`, taking the caller's lock) is
// looked at after each issue, until the last issue matches it. The completion is that of the
// last issue.
CompletionPtr settle(Client& client, const std::string& topic, bool subscribe,
                     const MessageHandler& handler, const std::function<bool()>& recorded);

}  // namespace klv::mqtt
