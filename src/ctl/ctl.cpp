/*
 * Implements klvctl: it parses options from the environment and then the arguments, and runs one
 * command. call and ping connect through a Session, subscribe to a reply topic derived from the
 * random client id, publish a JSON request to "/<location><globalId>/rpc", and wait until a reply
 * with the same id arrives or the deadline passes. When a key is given, the parameters are
 * enciphered and the result is deciphered with it. watch subscribes to a device's value topics and
 * prints each record until its deadline or an interrupt. methods lists the local method table
 * without connecting. Each path ends in one of the exit codes kOk, kErrorReply, kUsage or
 * kTimeout.
 */
#include "ctl/ctl.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>

#include "device/handlers.hpp"
#include "platform/clock.hpp"
#include "platform/executor.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/mqtt.hpp"
#include "platform/strings.hpp"
#include "platform/timer_service.hpp"
#include "platform/version.hpp"
#include "rpc/cipher.hpp"
#include "rpc/messages.hpp"
#include "rpc/reply_topic.hpp"

namespace klv::ctl {

namespace {

using namespace std::chrono_literals;

// This text is printed as is by --help. The options and exit codes it lists are the ones parse()
// and run() handle, so change them together.
constexpr const char* kUsageText = R"(Usage: klvctl [options] COMMAND ...

Commands:
  call GLOBALID METHOD [PARAMS]   send one request and print its result
                                  (PARAMS: a JSON object, @FILE, or - for standard input)
  ping GLOBALID                   klv.service.ping
  methods                         the method names the service answers
  watch GLOBALID [CODE]           print the device's value records as they are published

Options:
  -h HOST            broker host (KLVCTL_HOST, default 127.0.0.1)
  -p PORT            broker port (KLVCTL_PORT, default 1883)
  -u USER            user name (KLVCTL_USER)
  -P PASSWORD        password (KLVCTL_PASSWORD)
  --url URL          broker URL, tcp:// or ssl:// (KLVCTL_URL); overrides -h and -p
  --cafile FILE      certificate authority for ssl:// (default: the system's store)
  --location L       the devices' location prefix, e.g. demo/ (KLVCTL_LOCATION)
  --key K            key that enciphers the parameters and deciphers the result (KLVCTL_KEY)
  --key-file FILE    the key, read from a file
  --timeout S        seconds to wait for the broker and the reply (default 10; watch: run
                     that long, default until interrupted)
  --compact          print the result on one line
  --help             this text (also after a command)
  --version          the version of klvctl (also after a command)

Exit codes: 0 result, 1 error reply or no broker, 2 bad usage, 3 time-out.
)";

// password and key are optional so that an explicitly empty value differs from none. An absent
// timeout means 10 s for call and no limit for watch.
struct Options {
  std::string host = "127.0.0.1";
  std::string port = "1883";
  std::string user;
  std::optional<std::string> password;
  std::string url;
  std::string caFile;
  std::string location;
  std::optional<std::string> key;
  std::optional<double> timeout;
  bool compact = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> positional;
};

struct UsageError {
  std::string message;
};

std::optional<std::string> envOf(const Io& io, const char* name) {
  auto it = io.env.find(name);
  // An empty variable counts as unset, so KLVCTL_PORT= keeps the default port.
  if (it == io.env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Options from the environment, then the command line.
std::variant<Options, UsageError> parse(const Io& io) {
  Options o;
  if (auto v = envOf(io, "KLVCTL_HOST")) o.host = *v;
  if (auto v = envOf(io, "KLVCTL_PORT")) o.port = *v;
  if (auto v = envOf(io, "KLVCTL_USER")) o.user = *v;
  if (auto v = envOf(io, "KLVCTL_PASSWORD")) o.password = *v;
  if (auto v = envOf(io, "KLVCTL_URL")) o.url = *v;
  if (auto v = envOf(io, "KLVCTL_LOCATION")) o.location = *v;
  if (auto v = envOf(io, "KLVCTL_KEY")) o.key = *v;
  const auto& a = io.args;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    // need() consumes the next argument by advancing i, even when that argument starts with '-'. A
    // final option with no value is a usage error.
    auto need = [&](const char* name, std::string& into) -> std::optional<UsageError> {
      if (i + 1 >= a.size()) return UsageError{fmt::format("option {} needs a value", name)};
      into = a[++i];
      return std::nullopt;
    };
    std::optional<UsageError> bad;
    if (arg == "--help") {
      // --help and --version only set flags and parsing goes on, so a bad option anywhere still
      // fails first.
      o.help = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg == "--compact") {
      o.compact = true;
    } else if (arg == "-h") {
      bad = need("-h", o.host);
    } else if (arg == "-p") {
      bad = need("-p", o.port);
    } else if (arg == "-u") {
      bad = need("-u", o.user);
    } else if (arg == "-P") {
      std::string p;
      bad = need("-P", p);
      o.password = p;
    } else if (arg == "--url") {
      bad = need("--url", o.url);
    } else if (arg == "--cafile") {
      bad = need("--cafile", o.caFile);
    } else if (arg == "--location") {
      bad = need("--location", o.location);
    } else if (arg == "--key") {
      std::string k;
      bad = need("--key", k);
      o.key = k;
    } else if (arg == "--key-file") {
      std::string f;
      bad = need("--key-file", f);
      if (!bad) {
        auto text = files::read(f);
        if (!text) return UsageError{"cannot read the key file: " + text.message()};
        // The key file is read during parsing, and surrounding whitespace such as a trailing
        // newline is trimmed off.
        o.key = std::string(strings::trim(*text));
      }
    } else if (arg == "--timeout") {
      std::string t;
      bad = need("--timeout", t);
      if (!bad) {
        char* end = nullptr;
        double s = std::strtod(t.c_str(), &end);
        // The value must be all number and lie in (0, 86400]. The !(s > 0) form also refuses NaN.
        if (t.empty() || *end != '\0' || !(s > 0) || s > 86400)
          return UsageError{"--timeout needs a number of seconds: " + t};
        o.timeout = s;
      }
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return UsageError{"unknown option " + arg};
    } else {
      o.positional.push_back(arg);
    }
    if (bad) return *bad;
  }
  // host and port only build the URL when no --url or KLVCTL_URL was given. The port must be all
  // digits and at most 65535, so "70000" is refused.
  if (o.url.empty()) {
    if (o.port.empty() || !std::all_of(o.port.begin(), o.port.end(), ::isdigit) ||
        std::stol(o.port) > 65535)
      return UsageError{"-p needs a port number: " + o.port};
    o.url = "tcp://" + o.host + ":" + o.port;
  }
  return o;
}

// Names that become parts of a topic or a method: no spaces, no wildcards, no separators.
bool plainName(const std::string& s, bool allowSlash = false) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // This refuses space and control bytes, DEL, the MQTT wildcards + and #, and '/' unless
    // allowed. Locations allow '/' because they are prefixes such as "demo/".
    if (c <= ' ' || c == '+' || c == '#' || c == 0x7f || (!allowSlash && c == '/')) return false;
  }
  return true;
}

std::chrono::milliseconds timeoutOf(const Options& o) {
  // A fraction is kept to the millisecond: 2.5 gives 2500 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(o.timeout.value_or(10) * 1000));
}

// The process-wide pieces one command needs: a small executor, the timers and the MQTT loop.
class Session {
 public:
  // The initializers depend on declaration order: timers_ uses clock_ and executor_, and loop_
  // uses both. The members must stay in this order.
  explicit Session(const Options& o)
      : executor_(Executor::Options{1, 8, std::chrono::milliseconds(1000),
                                    std::chrono::milliseconds(50),
                                    std::chrono::microseconds(1000)}),
        timers_(clock_, executor_),
        loop_(executor_, timers_, Logger()) {
    options_.url = o.url;
    options_.username = o.user;
    options_.password = o.password;
    options_.caFile = o.caFile;
    options_.autoReconnect = false;
    options_.connectTimeout = timeoutOf(o);
    std::random_device rd;
    // The process id plus 32 random bits keep concurrent runs apart. The reply topic is derived
    // from this id.
    clientId_ = fmt::format("klvctl-{}-{:08x}", ::getpid(), rd());
    options_.clientId = clientId_;
    // Every incoming message, of any topic, is queued with its topic and wakes next(). The mutex
    // is needed because the handler runs on whichever thread delivers the message.
    options_.defaultHandler = [this](const std::string& topic, const std::string& payload) {
      std::lock_guard lock(mu_);
      messages_.emplace_back(topic, payload);
      cv_.notify_all();
    };
  }
  ~Session() {
    // client_ exists only once connect() has created it.
    if (client_) client_->close();
  }

  // Connects; an error text, or empty.
  std::string connect(std::chrono::milliseconds timeout, bool& timedOut) {
    auto c = mqtt::Client::create(loop_, options_);
    if (!c) return c.message();
    client_ = *c;
    auto done = client_->Connect();
    // timedOut is set only when no answer came in time. A refusal from the broker returns its
    // status text instead.
    if (!done->wait(timeout)) {
      timedOut = true;
      return "no answer from the broker";
    }
    if (auto st = done->status(); !st) return st.message();
    return {};
  }
  bool subscribe(const std::string& topic, std::chrono::milliseconds timeout) {
    // Both subscribe and publish use QoS 1. They return true only when the operation is
    // acknowledged within the timeout.
    auto done = client_->Subscribe(topic, 1, nullptr);
    return done->wait(timeout) && done->status();
  }
  bool publish(const std::string& topic, const std::string& payload,
               std::chrono::milliseconds timeout) {
    auto done = client_->Publish(topic, payload, 1, false);
    return done->wait(timeout) && done->status();
  }
  // The next message, or none by the deadline (or when `interrupted` is set).
  std::optional<std::pair<std::string, std::string>> next(
      std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* interrupted) {
    std::unique_lock lock(mu_);
    while (messages_.empty()) {
      if (interrupted && interrupted->load()) return std::nullopt;
      // Waiting in steps of at most 100 ms lets the interrupted flag be noticed without any
      // notify. A message already queued is returned even past the deadline.
      auto step = std::min(deadline, std::chrono::steady_clock::now() + 100ms);
      cv_.wait_until(lock, step);
      if (messages_.empty() && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
    auto m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  const std::string& clientId() const { return clientId_; }

 private:
  SystemClock clock_;
  Executor executor_;
  TimerService timers_;
  mqtt::Loop loop_;
  mqtt::Options options_;
  std::string clientId_;
  std::shared_ptr<mqtt::Client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> messages_;
};

// Connects or says why not; the exit code on failure.
std::optional<int> connected(Session& s, const Options& o, const Io& io) {
  bool timedOut = false;
  std::string error = s.connect(timeoutOf(o), timedOut);
  if (error.empty()) return std::nullopt;
  io.err << "cannot connect to " << o.url << ": " << error << "\n";
  return timedOut ? kTimeout : kErrorReply;
}

std::optional<std::string> readParams(const std::string& arg, const Io& io) {
  // "-" reads all of standard input and "@FILE" reads the file, with nullopt when it cannot be
  // read. Any other text is the JSON itself.
  if (arg == "-") {
    std::stringstream ss;
    ss << io.in.rdbuf();
    return ss.str();
  }
  if (!arg.empty() && arg[0] == '@') {
    auto text = files::read(arg.substr(1));
    if (!text) return std::nullopt;
    return *text;
  }
  return arg;
}

int call(const Options& o, const Io& io, const std::string& globalId, const std::string& method,
         Json params) {
  // All names are checked before connecting. An empty location is allowed, since it only drops the
  // prefix.
  if (!plainName(globalId)) {
    io.err << "bad global id: " << globalId << "\n";
    return kUsage;
  }
  if (!plainName(method)) {
    io.err << "bad method name (no spaces, wildcards or slashes): " << method << "\n";
    return kUsage;
  }
  if (!plainName(o.location, true) && !o.location.empty()) {
    io.err << "bad location: " << o.location << "\n";
    return kUsage;
  }
  // exp is added, as the current milliseconds plus 60 s, only when the caller did not give one.
  if (!params.contains("exp")) params["exp"] = SystemClock().nowMs() + 60'000;
  Session s(o);
  if (auto code = connected(s, o, io)) return *code;
  auto timeout = timeoutOf(o);
  // The deadline starts after connecting, so connecting and waiting for the reply each get up to
  // the timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto replyTopic = rpc::ReplyTopic::For(s.clientId());
  if (!replyTopic) {
    io.err << "cannot take replies as " << s.clientId() << ": " << replyTopic.message() << "\n";
    return kErrorReply;
  }
  if (!s.subscribe(replyTopic->str(), timeout)) {
    io.err << "cannot subscribe to " << replyTopic->str() << "\n";
    return kErrorReply;
  }
  std::random_device rd;
  // Masking keeps the id non-negative and within 31 bits.
  int64_t id = static_cast<int64_t>(rd() & 0x7fffffff);
  Json req = Json::object();
  req["id"] = id;
  req["method"] = method;
  req["src"] = s.clientId();
  req["dst"] = globalId;
  // With a key, the whole parameter object is enciphered into one JSON string.
  req["params"] = o.key ? Json(rpc::KeyEncrypt(*o.key, json::dump(params))) : params;
  // With location "demo/" and id "dev1", the topic is "/demo/dev1/rpc". With no location, it is
  // "/dev1/rpc".
  std::string topic = "/" + o.location + globalId + "/rpc";
  if (!s.publish(topic, json::dump(req), timeout)) {
    io.err << "cannot publish to " << topic << "\n";
    return kErrorReply;
  }
  for (;;) {
    auto m = s.next(deadline, nullptr);
    if (!m) {
      io.err << fmt::format("no reply from {} within {} s\n", globalId, o.timeout.value_or(10));
      return kTimeout;
    }
    if (m->first != replyTopic->str()) continue;
    auto reply = response::Decode(m->second);
    // Messages from other topics, ones that do not decode and replies to other ids are skipped,
    // and the wait goes on until the deadline.
    if (!reply || reply->Id != id) continue;
    if (reply->Error && reply->Error->code == 5001 && o.key) {
      // The device could not read what our key enciphered.
      io.err << "cannot decipher the reply: wrong key? (error 5001: " << reply->Error->message
             << ")\n";
      return kErrorReply;
    }
    if (reply->Error) {
      io.err << "error " << reply->Error->code << ": " << reply->Error->message;
      if (reply->Error->code == 5001) io.err << " (does the device want its key? --key)";
      io.err << "\n";
      return kErrorReply;
    }
    Json result = reply->Result;
    // A string result is taken as ciphertext. Without a key, the empty error only marks the
    // failure so the hint below is printed.
    if (result.is_string()) {
      // An enciphered result.
      auto plain = o.key ? json::parse(rpc::KeyDecrypt(*o.key, result.get<std::string>()))
                         : Result<Json>(Error(""));
      if (!plain) {
        io.err << (o.key ? "cannot decipher the reply: wrong key?\n"
                         : "the result is enciphered: give the device's key (--key)\n");
        return kErrorReply;
      }
      result = *plain;
    }
    io.out << (o.compact ? json::dump(result) : result.dump(2)) << "\n";
    return kOk;
  }
}

std::string isoTime(int64_t ms) {
  // This formats in UTC: 1500 ms gives "1970-01-01T00:00:01.500Z".
  std::time_t s = ms / 1000;
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", buf, static_cast<int>(ms % 1000));
}

int watch(const Options& o, const Io& io, const std::string& globalId, const std::string& code) {
  if (!plainName(globalId) || (!code.empty() && !plainName(code))) {
    io.err << "bad global id or equipment code\n";
    return kUsage;
  }
  Session s(o);
  if (auto c = connected(s, o, io)) return *c;
  std::string prefix = "/" + o.location + globalId + "/values/";
  // With no code, the # wildcard takes the values of every equipment of the device.
  std::string topic = prefix + (code.empty() ? "#" : code);
  if (!s.subscribe(topic, timeoutOf(o))) {
    io.err << "cannot subscribe to " << topic << "\n";
    return kErrorReply;
  }
  // Without --timeout the deadline is the maximum time point, so only an interrupt ends the watch.
  auto deadline = o.timeout ? std::chrono::steady_clock::now() + timeoutOf(o)
                            : std::chrono::steady_clock::time_point::max();
  while (auto m = s.next(deadline, io.interrupted)) {
    auto doc = json::parse(m->second);
    // A payload that is not a JSON array, or a record that Value::fromJson refuses, is skipped
    // silently.
    if (!doc || !doc->is_array()) continue;
    // eq is what follows the prefix: "/demo/dev1/values/pump" gives "pump". The min guards against
    // a topic shorter than the prefix.
    std::string eq = m->first.substr(std::min(prefix.size(), m->first.size()));
    for (const auto& r : *doc) {
      auto v = types::Value::fromJson(r);
      if (!v) continue;
      io.out << fmt::format(
          "{} {} {}/{} {} {} {}\n", v->deposit ? isoTime(*v->deposit) : "-", eq, v->name,
          v->channel, v->value ? std::to_string(*v->value) : std::string("-"),
          v->label.value_or("-"), v->level ? std::to_string(*v->level) : std::string("-"));
    }
    // Flushing after each message makes piped output show up at once.
    io.out.flush();
  }
  // Both a reached deadline and an interrupt end with kOk.
  return kOk;
}

}  // namespace

int run(const Io& io) {
  auto parsed = parse(io);
  // Usage errors are reported before --help and --version are honoured.
  if (auto* bad = std::get_if<UsageError>(&parsed)) {
    io.err << "klvctl: " << bad->message << "\n"
           << "Run klvctl --help for usage.\n";
    return kUsage;
  }
  const Options& o = std::get<Options>(parsed);
  if (o.help) {
    io.out << kUsageText;
    return kOk;
  }
  if (o.version) {
    io.out << "klvctl " << version::Text() << "\n";
    return kOk;
  }
  const auto& p = o.positional;
  auto usage = [&](const std::string& why) {
    io.err << "klvctl: " << why << "\nRun klvctl --help for usage.\n";
    return kUsage;
  };
  if (p.empty()) return usage("no command");
  const std::string& command = p[0];
  // methods reads the local method table and needs no broker.
  if (command == "methods") {
    if (p.size() != 1) return usage("methods takes no arguments");
    for (const auto& [name, method] : device::methodTable()) io.out << name << "\n";
    return kOk;
  }
  if (command == "ping") {
    if (p.size() != 2) return usage("ping needs GLOBALID");
    // ping is a call with empty parameters, to which call() adds exp.
    return call(o, io, p[1], "klv.service.ping", Json::object());
  }
  if (command == "call") {
    if (p.size() < 3 || p.size() > 4) return usage("call needs GLOBALID METHOD [PARAMS]");
    Json params = Json::object();
    if (p.size() == 4) {
      auto text = readParams(p[3], io);
      if (!text) return usage("cannot read the parameters from " + p[3]);
      auto doc = json::parse(*text);
      if (!doc) return usage("the parameters are not JSON: " + doc.message());
      // The parameters must form a JSON object, because call() adds exp to them and they are sent
      // as the request's params.
      if (!doc->is_object()) return usage("the parameters must be a JSON object");
      params = std::move(*doc);
    }
    return call(o, io, p[1], p[2], std::move(params));
  }
  if (command == "watch") {
    if (p.size() < 2 || p.size() > 3) return usage("watch needs GLOBALID [CODE]");
    return watch(o, io, p[1], p.size() == 3 ? p[2] : std::string());
  }
  return usage("unknown command " + command);
}

}  // namespace klv::ctl
