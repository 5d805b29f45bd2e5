/*
 * Test fixtures for network code: an HTTP or HTTPS server on a loopback address built on
 * cpp-httplib, a small forward proxy on raw sockets, helpers that damage a body, and a guard for
 * one environment variable. The server sends every GET to Impl::answer, which logs the request and
 * looks up a handler by exact path under a mutex, so tests may change routes while the server
 * thread runs. Replies that announce a different length or pause mid-body go through a content
 * provider, and the destructor wakes any paused provider before stopping the server. The proxy's
 * acceptor thread starts one worker per connection; each worker reads the request head, records
 * its first line, connects only to loopback and relays bytes both ways until a side closes or the
 * proxy stops.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include <httplib.h>

namespace trovana::testing {

// TROVANA_TEST_CA_DIR is a macro supplied by the build; the other three paths join fixed file
// names onto it.
std::filesystem::path TestCa::dir() {
  return TROVANA_TEST_CA_DIR;
}
std::filesystem::path TestCa::ca_file() {
  return dir() / "ca.pem";
}
std::filesystem::path TestCa::server_cert() {
  return dir() / "server.pem";
}
std::filesystem::path TestCa::server_key() {
  return dir() / "server.key";
}

std::string with_extra_bytes(std::string body, std::size_t n) {
  body.append(n, 'X');
  return body;
}
std::string with_missing_bytes(std::string body, std::size_t n) {
  // The size is clamped at zero, so "abc" with n = 5 becomes "" rather than wrapping around.
  body.resize(body.size() > n ? body.size() - n : 0);
  return body;
}
std::string with_changed_byte(std::string body, std::size_t offset) {
  if (offset >= body.size()) throw std::out_of_range("with_changed_byte: offset past the body");
  // Flipping the lowest bit always changes the byte and keeps the length, e.g. 'a' (0x61) becomes
  // '`' (0x60).
  body[offset] = static_cast<char>(body[offset] ^ 0x01);
  return body;
}

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// State shared by the server's worker threads and the test thread: `mutex` guards `routes` and
// `log`, while `stop_mutex`, `stop_cv` and `stopping` serve only to cut stalls short.
struct LoopbackServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, std::function<Reply(const RecordedRequest&)>> routes;
  std::vector<RecordedRequest> log;
  // Stalled replies wait on this so that stopping the server does not wait for them.
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopping = false;

  // The request is logged before routing, so requests answered 404 still appear in requests() and
  // hits(). The handler is copied out and run after the lock is released, so a handler may itself
  // call serve, handle or remove without deadlocking on the non-recursive mutex.
  void answer(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.remote_port = req.remote_port;
    // Names are lowered for lookup; the multimap keeps repeated headers.
    for (const auto& [k, v] : req.headers) rec.headers.emplace(lower(k), v);
    std::function<Reply(const RecordedRequest&)> route;
    {
      std::lock_guard lock(mutex);
      log.push_back(rec);
      auto it = routes.find(req.path);
      if (it != routes.end()) route = it->second;
    }
    if (!route) {
      res.status = 404;
      res.set_content("no such route", "text/plain");
      return;
    }
    Reply reply = route(rec);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    const std::size_t declared = reply.declared_length.value_or(reply.body.size());
    // With no stall and a matching length, the body is sent whole and no content provider is
    // needed.
    if (!reply.stall_for && declared == reply.body.size()) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    // Shared pointers because the provider is copied and called after this function returns;
    // `stalled` is shared across calls so the pause happens once per reply.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    auto stalled = std::make_shared<bool>(false);
    res.set_content_provider(
        declared, reply.content_type,
        [this, body, stalled, stall_after = reply.stall_after, stall_for = reply.stall_for](
            size_t offset, size_t length, httplib::DataSink& sink) {
          // The pause fires on the first call whose offset has reached stall_after, clamped to the
          // body size. With a 10-byte body and stall_after 4, the first call at offset 0 writes
          // bytes 0..3 (end is clamped further down), and the next call at offset 4 waits, then
          // writes the rest. Returning false once stopping is set aborts the transfer.
          if (stall_for && !*stalled && offset >= std::min(stall_after, body->size())) {
            *stalled = true;
            std::unique_lock lock(stop_mutex);
            stop_cv.wait_for(lock, *stall_for, [this] { return stopping; });
            if (stopping) return false;
          }
          // With declared 100 and a 60-byte body, the call at offset 60 returns false and the
          // connection ends after 60 bytes.
          if (offset >= body->size()) return false;  // fewer bytes than announced: cut short
          size_t end = std::min(body->size(), offset + length);
          if (stall_for && !*stalled && stall_after > offset) end = std::min(end, stall_after);
          return sink.write(body->data() + offset, end - offset);
        });
  }
};

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) : impl_(std::make_unique<Impl>()) {
  // Only these two literal strings pass; even "localhost" is rejected.
  if (options.bind_address != "127.0.0.1" && options.bind_address != "::1") {
    throw std::invalid_argument("test servers bind to loopback addresses only");
  }
  if (options.scheme == Scheme::Https) {
    auto cert = options.cert_file.empty() ? TestCa::server_cert() : options.cert_file;
    auto key = options.key_file.empty() ? TestCa::server_key() : options.key_file;
    impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    scheme_ = "https";
  } else {
    impl_->server = std::make_unique<httplib::Server>();
    scheme_ = "http";
  }
  // For HTTPS, this is where a certificate or key that cannot be loaded shows up.
  if (!impl_->server->is_valid()) throw std::runtime_error("test server: cannot set up (certificate?)");
  // IPv6 hosts are bracketed so url() builds a valid authority.
  host_ = options.bind_address == "::1" ? "[::1]" : options.bind_address;
  if (options.bind_address == "::1") impl_->server->set_address_family(AF_INET6);
  // A client that keeps its connections uses each for many requests; cpp-httplib would close one
  // after five and make every reuse count wrong.
  impl_->server->set_keep_alive_max_count(100000);
  // One catch-all pattern hands every GET path to answer, which does the exact-path lookup; other
  // methods have no handler.
  impl_->server->Get(
      ".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->answer(req, res); });
  // Not SO_REUSEPORT (cpp-httplib's default): with it, a second server on the same fixed port would
  // silently get some of the connections meant for this one.
  impl_->server->set_socket_options([no_delay = options.no_delay](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted connections inherit it from the listening socket.
    if (no_delay) ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // bind_to_any_port returns the chosen port, or a negative value that the check below turns into
  // an exception.
  if (options.port == 0) {
    port_ = impl_->server->bind_to_any_port(options.bind_address);
  } else {
    // Retries every 200 ms; with the default wait of 0, the deadline has already passed after the
    // first failure, so only one attempt is made.
    const auto deadline = std::chrono::steady_clock::now() + options.wait_for_port;
    for (;;) {
      if (impl_->server->bind_to_port(options.bind_address, options.port)) {
        port_ = options.port;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        port_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  if (port_ <= 0) {
    throw std::runtime_error("test server: cannot bind to " + options.bind_address + " port " +
                             std::to_string(options.port) + " (in use?)");
  }
  // The constructor spins until the listener runs, so requests made right after construction find
  // it accepting.
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The stall waiters are released before stop(): otherwise stop() would wait on provider threads
// sleeping out stall_for. `stopping` is set under stop_mutex so a provider about to wait still
// sees it.
LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string LoopbackServer::url(std::string_view path, std::string_view host) const {
  return scheme_ + "://" + (host.empty() ? host_ : std::string(host)) + ":" + std::to_string(port_) +
         std::string(path);
}

void LoopbackServer::serve(const std::string& path, Reply reply) {
  // The captured reply is copied out on every request, so repeated hits get the same answer.
  handle(path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void LoopbackServer::handle(const std::string& path, std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  // Registering a path again replaces its handler.
  impl_->routes[path] = std::move(handler);
}

void LoopbackServer::redirect_chain(const std::string& prefix, int hops, const std::string& target,
                                    int status) {
  // For prefix "/r", hops 3 and target "/end": /r/1 points to /r/2, /r/2 to /r/3, /r/3 to "/end".
  // With hops of zero or less nothing is registered.
  for (int i = 1; i <= hops; ++i) {
    std::string next = i == hops ? target : prefix + "/" + std::to_string(i + 1);
    serve(prefix + "/" + std::to_string(i), Reply{.status = status,
                                                  .body = "moved",
                                                  .content_type = "text/plain",
                                                  .headers = {{"Location", next}}});
  }
}

void LoopbackServer::remove(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.erase(path);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t LoopbackServer::hits(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& r : impl_->log) n += r.path == path;
  return n;
}

// Distinct client ports stand for distinct connections; a port reused by a later connection would
// be counted once.
std::size_t LoopbackServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  std::set<int> ports;
  for (const auto& r : impl_->log) ports.insert(r.remote_port);
  return ports.size();
}

// ---------------------------------------------------------------------------------------------
// Forward proxy

namespace {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an error return instead of SIGPIPE; a return of 0 is also
    // treated as failure.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Connects to a loopback origin; -1 for anything else.
int connect_loopback(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  // Only these literal names are accepted, and "localhost" always means IPv4.
  if (host == "127.0.0.1" || host == "localhost") {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else if (host == "[::1]" || host == "::1") {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
    family = AF_INET6;
  } else {
    return -1;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "host:port" (host may be bracketed IPv6) into its parts.
bool split_host_port(const std::string& authority, std::string& host, int& port) {
  // rfind takes the last colon, so "[::1]:8080" splits into "[::1]" and 8080; atoi yields 0 for a
  // missing or non-numeric port, which is rejected.
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) return false;
  host = authority.substr(0, colon);
  port = std::atoi(authority.c_str() + colon + 1);
  return port > 0;
}

void relay(int a, int b, const std::atomic<bool>& stopping) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  // The 100 ms poll timeout bounds how long a relay outlives the proxy's stop flag. End of file or
  // an error on either side ends both directions.
  while (!stopping) {
    int r = ::poll(fds, 2, 100);
    if (r < 0) return;
    if (r == 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!send_all(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
      }
    }
  }
}

}  // namespace

// The zeroed address has port 0, so the kernel picks an ephemeral port, which getsockname then
// reads back.
LoopbackProxy::LoopbackProxy() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test proxy: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined before the worker list is taken, so no worker can be added after the
// swap. A worker still reading a head may take up to its 5 s poll to finish.
LoopbackProxy::~LoopbackProxy() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string LoopbackProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> LoopbackProxy::request_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void LoopbackProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    // A failed accept just goes back to polling, which also rechecks stopping_.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

void LoopbackProxy::serve_connection(int fd) {
  std::string head;
  char buf[4096];
  // Reads until the blank line ending the head, up to 64 KiB, with 5 s allowed per read; anything
  // read past the head is kept and forwarded below.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  auto end_of_head = head.find("\r\n\r\n");
  if (end_of_head == std::string::npos) {
    ::close(fd);
    return;
  }
  // The request line is recorded even when the request is then refused.
  std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string host;
  int port = 0;
  int origin = -1;
  if (method == "CONNECT") {
    if (split_host_port(target, host, port)) origin = connect_loopback(host, port);
    if (origin < 0) {
      send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      std::string rest = head.substr(end_of_head + 4);
      // Bytes the client sent right after the CONNECT head reach the origin before relaying
      // starts.
      if (rest.empty() || send_all(origin, rest)) relay(fd, origin, stopping_);
    }
  } else if (target.starts_with("http://")) {
    std::string authority = target.substr(7, target.find('/', 7) - 7);
    std::string path = target.find('/', 7) == std::string::npos ? "/" : target.substr(target.find('/', 7));
    if (split_host_port(authority, host, port)) origin = connect_loopback(host, port);
    if (origin < 0) {
      send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      // Forward in origin form, one request per connection.
      std::string fields = head.substr(line.size() + 2, end_of_head + 2 - (line.size() + 2));
      std::string forwarded = method + " " + path + " HTTP/1.1\r\n";
      size_t pos = 0;
      while (pos < fields.size()) {
        size_t eol = fields.find("\r\n", pos);
        std::string f = fields.substr(pos, eol - pos);
        pos = eol + 2;
        std::string name = lower(f.substr(0, f.find(':')));
        // Hop-by-hop fields are dropped and Connection: close is added, so the origin closes after
        // one response and the relay ends.
        if (name == "connection" || name == "proxy-connection" || name == "keep-alive") continue;
        forwarded += f + "\r\n";
      }
      forwarded += "Connection: close\r\n\r\n" + head.substr(end_of_head + 4);
      if (send_all(origin, forwarded)) relay(fd, origin, stopping_);
    }
  } else {
    // Anything else, such as an origin-form "GET /a", is answered 400.
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  if (origin >= 0) ::close(origin);
  ::close(fd);
}

// ---------------------------------------------------------------------------------------------

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The earlier value is saved before any change; the destructor sets it back, or unsets the
  // variable if it had none.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace trovana::testing
