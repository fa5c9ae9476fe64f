/*
 * Wraps an httplib server, plain or TLS, behind a prefix router. Each of the five methods the
 * constructor registers hands every request to Impl::dispatch, which picks the handler with the
 * longest matching prefix under the mutex, copies the request into an HttpServerRequest and turns
 * the handler's answer back into an httplib response. listen binds first and then serves on its
 * own thread; stop, which the destructor also runs, ends that loop and joins the thread.
 */
#include "platform/http_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <mutex>

namespace klv {

// A value stored under the key; an absent key gives an empty string, the same as an empty value.
std::string HttpServerRequest::param(const std::string& key) const {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// Header names match without regard to case; the first match in map order wins, and a missing
// header gives an empty string.
std::string HttpServerRequest::header(const std::string& key) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), key.c_str()) == 0) return v;
  }
  return {};
}

// owned keeps the server alive, while server refers to the same object through the base type, so a
// TLS server is driven the same way; owned is declared first, so it is set before the reference.
// routes is guarded by mu because route may run while requests are served.
struct HttpServer::Impl {
  std::unique_ptr<httplib::Server> owned;
  httplib::Server& server;
  std::mutex mu;
  std::map<std::string, Handler> routes;
  std::thread thread;
  bool running = false;

  // The handler is copied under the lock and called outside it, so a slow handler never blocks
  // route or other requests.
  void dispatch(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      size_t best = 0;
      for (const auto& [prefix, h] : routes) {
        // Routes "/" and "/api" both match the path "/api/x"; the longer "/api" wins. Keys are
        // unique, so no two matching prefixes have the same length, and an empty prefix matches
        // every path.
        if (req.path.rfind(prefix, 0) == 0 && prefix.size() >= best) {
          best = prefix.size();
          handler = h;
        }
      }
    }
    // No matching route gives 404 with an empty body.
    if (!handler) {
      res.status = 404;
      return;
    }
    HttpServerRequest in;
    in.method = req.method;
    in.path = req.path;
    in.body = req.body;
    for (const auto& [k, v] : req.params) in.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) in.headers.emplace(k, v);
    HttpServerResponse out = handler(in);
    res.status = out.status;
    // With a 10-byte body and an announced 100, the first call at offset 0 writes the 10 bytes and
    // the next, at offset 10, returns false, ending the response short of what its head promised.
    // The shared_ptr keeps the body alive after dispatch has returned.
    if (out.announcedLength && *out.announcedLength > out.body.size()) {
      auto body = std::make_shared<std::string>(std::move(out.body));
      res.set_content_provider(*out.announcedLength, out.contentType.c_str(),
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= body->size()) return false;  // breaks off here
                                 sink.write(body->data() + offset, body->size() - offset);
                                 return true;
                               });
      return;
    }
    res.set_content(out.body, out.contentType.c_str());
  }
};

namespace {

std::unique_ptr<httplib::Server> makeServer(const std::string& certFile,
                                            const std::string& keyFile) {
  // An empty certificate path gives plain HTTP, whatever the key path says.
  if (certFile.empty()) return std::make_unique<httplib::Server>();
  return std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
}

}  // namespace

HttpServer::HttpServer() : HttpServer(std::string(), std::string(), Limits()) {}

HttpServer::HttpServer(const std::string& certFile, const std::string& keyFile)
    : HttpServer(certFile, keyFile, Limits()) {}

HttpServer::HttpServer(Limits limits)
    : HttpServer(std::string(), std::string(), std::move(limits)) {}

// The reference is taken before the unique_ptr is moved into Impl, so both name one server.
HttpServer::HttpServer(const std::string& certFile, const std::string& keyFile, Limits limits) {
  auto server = makeServer(certFile, keyFile);
  auto& ref = *server;
  impl_.reset(new Impl{std::move(server), ref});
  impl_->server.set_payload_max_length(limits.maxBodyBytes);
  // A limit of 0 is raised to 1, so a connection always carries at least one request.
  impl_->server.set_keep_alive_max_count(std::max<size_t>(limits.requestsPerConnection, 1));
  if (!limits.methods.empty()) {
    // Runs on the request line and headers, before any byte of the body is read.
    std::string allow;
    // For {"GET", "POST"} the Allow header reads "GET, POST".
    for (const auto& m : limits.methods) allow += (allow.empty() ? "" : ", ") + m;
    impl_->server.set_pre_routing_handler(
        [methods = limits.methods, allow](const httplib::Request& req, httplib::Response& res) {
          // Unhandled lets httplib go on to routing; Handled sends the 405 at once.
          if (std::find(methods.begin(), methods.end(), req.method) != methods.end())
            return httplib::Server::HandlerResponse::Unhandled;
          res.status = 405;
          res.set_header("Allow", allow);
          res.set_content("method not allowed\n", "text/plain; charset=utf-8");
          return httplib::Server::HandlerResponse::Handled;
        });
  }
  // The handler reaches Impl through this; the destructor stops the serving thread before impl_ is
  // destroyed.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->dispatch(req, res);
  };
  // ".*" sends every path to dispatch, where the prefix routing is done.
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Patch(".*", handler);
  // Diagnostics and test peers see little traffic: two worker threads are plenty.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(2); };
}

// Runs stop first, so no request is still in a handler when Impl goes away.
HttpServer::~HttpServer() {
  stop();
}

// A route with the same prefix replaces the earlier one.
void HttpServer::route(std::string prefix, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(prefix)] = std::move(handler);
}

Result<int> HttpServer::listen(const std::string& host, int port) {
  int bound = port;
  // With port 0 the library picks a free port and returns it, or a value of 0 or less when binding
  // fails.
  if (port == 0) {
    bound = impl_->server.bind_to_any_port(host.c_str());
    if (bound <= 0) return Error("listen " + host + ": cannot bind");
  } else if (!impl_->server.bind_to_port(host.c_str(), port)) {
    return Error("listen " + host + ":" + std::to_string(port) + ": cannot bind");
  }
  impl_->running = true;
  // listen_after_bind blocks until stop, so it runs on its own thread.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  return bound;
}

void HttpServer::stop() {
  // Returns at once when not running, so calling stop twice, or before listen, does nothing.
  if (!impl_->running) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->running = false;
}

bool HttpServer::running() const {
  return impl_->running;
}

}  // namespace klv
