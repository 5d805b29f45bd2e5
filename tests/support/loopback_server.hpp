#pragma once
// Loopback HTTP and HTTPS servers for tests, on cpp-httplib, with faults on demand: wrong bodies,
// error statuses, redirect chains, connections cut short or stalled. Plus a small forward proxy
// (absolute-form requests and CONNECT tunnels) that only reaches loopback addresses.
//
// Every server binds to a loopback address only. Routes may be changed while the server runs.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace trovana::testing {

// The CA made at configure time (cmake/test-ca.cmake) and the server certificate it signed, valid for
// localhost, 127.0.0.1 and ::1.
struct TestCa {
  static std::filesystem::path dir();
  static std::filesystem::path ca_file();      // ca.pem
  static std::filesystem::path server_cert();  // server.pem
  static std::filesystem::path server_key();   // server.key
};

// What a route answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  // Content-Length to announce instead of the body's size. With fewer body bytes than announced the
  // connection is closed after the last one (a transfer cut short).
  std::optional<std::size_t> declared_length;
  // Send this many body bytes, then wait `stall_for` (or until the server stops) before the rest.
  std::size_t stall_after = 0;
  std::optional<std::chrono::milliseconds> stall_for;
};

// Body transforms for the usual faults.
[[nodiscard]] std::string with_extra_bytes(std::string body, std::size_t n = 1);
[[nodiscard]] std::string with_missing_bytes(std::string body, std::size_t n = 1);
[[nodiscard]] std::string with_changed_byte(std::string body, std::size_t offset);

struct RecordedRequest {
  std::string method;
  std::string path;                                 // without the query
  std::multimap<std::string, std::string> headers;  // names in lower case
  int remote_port = 0;                              // tells connections apart
};

class LoopbackServer {
 public:
  enum class Scheme { Http, Https };
  struct Options {
    Scheme scheme = Scheme::Http;
    std::string bind_address = "127.0.0.1";  // or "::1"
    int port = 0;                            // 0: an ephemeral port
    // A fixed port is never shared with another listener (another test process on the machine may
    // use the same one): wait this long for it to become free before giving up.
    std::chrono::milliseconds wait_for_port{0};
    // Send each reply's pieces at once (TCP_NODELAY), as production web servers do. Off, a reply
    // written in two pieces may wait for the client's delayed ACK (up to 40 ms on Linux) on a
    // reused connection, which is noise in timings.
    bool no_delay = false;
    // Default certificate and key: the test CA's server certificate.
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
  };

  LoopbackServer();  // plain HTTP on an ephemeral port of 127.0.0.1
  explicit LoopbackServer(Options options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (path begins with "/"); `host` replaces the bind address.
  [[nodiscard]] std::string url(std::string_view path, std::string_view host = {}) const;

  // Fixed reply for GET `path`.
  void serve(const std::string& path, Reply reply);
  void serve(const std::string& path, std::string body) { serve(path, Reply{.body = std::move(body)}); }
  // Computed reply for GET `path`.
  void handle(const std::string& path, std::function<Reply(const RecordedRequest&)> handler);
  // `prefix`/1 redirects to `prefix`/2 ... `prefix`/hops redirects to `target` (a URL or a path),
  // so a request for `prefix`/1 passes `hops` redirects.
  void redirect_chain(const std::string& prefix, int hops, const std::string& target, int status = 302);
  void remove(const std::string& path);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::size_t hits(std::string_view path) const;
  // Connections accepted so far (to see whether a client reused one).
  [[nodiscard]] std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string scheme_;
  std::string host_;
};

// A forward proxy on an ephemeral port of 127.0.0.1. Records each request line it receives, e.g.
// "GET http://127.0.0.1:1234/a HTTP/1.1" or "CONNECT 127.0.0.1:1234 HTTP/1.1", and relays it to the
// named loopback origin. Targets that are not loopback are answered 403.
class LoopbackProxy {
 public:
  LoopbackProxy();
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const;  // "http://127.0.0.1:PORT"
  [[nodiscard]] std::vector<std::string> request_lines() const;

 private:
  void accept_loop();
  void serve_connection(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::thread> workers_;
};

// Sets an environment variable for the lifetime of the object (and restores the old value).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace trovana::testing
