#pragma once
// HTTP(S) client on libcurl: time limits, redirects, proxies from the environment, bodies streamed in
// pieces with a byte limit. One Client reuses its connection across requests (one update check).
// Not thread-safe: one Client per thread of work.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace trovana::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  std::string user_agent;
  std::optional<std::chrono::seconds> timeout;          // whole request; none: no limit
  std::optional<std::chrono::seconds> connect_timeout;  // none: libcurl's default
  long max_redirects = 10;
  std::string extra_ca_file;  // trusted in addition to the system store; empty: none
};

struct Request {
  std::string url;
  Headers headers;
  std::size_t body_limit = 0;    // more body bytes than this is an error; 0: no limit
  bool error_for_status = true;  // a status outside 200-299 is an error ("HTTP status 404 Not Found")
  // Offer gzip content coding and hand over the decoded bytes (body_limit counts those). Off, the
  // body is taken exactly as served.
  bool decode_gzip = false;
  // Judges the URL of every hop, the first and each redirect target, before it is requested; its
  // error ends the request unchanged. Empty: every http(s) URL is followed.
  std::function<Status(std::string_view url)> check_url;
};

struct Response {
  long status = 0;
  std::string reason;  // "Not Found"
  Headers headers;     // of the final response, names in lower case
  std::optional<std::uint64_t> content_length;
};

// The standard reason phrase of a status code ("Not Found"), or empty for an unusual code; used
// when a server sends none (HTTP/2 never does).
[[nodiscard]] std::string_view reason_phrase(long status);

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Streams the body to `on_chunk` as it arrives; an error returned by `on_chunk` stops the transfer
  // and is returned unchanged. Errors are one line describing the failure (no URL prefix).
  [[nodiscard]] Result<Response> get(const Request& request,
                                     const std::function<Status(std::string_view chunk)>& on_chunk);
  // The whole body in memory.
  [[nodiscard]] Result<std::pair<Response, std::string>> get_body(const Request& request);

  [[nodiscard]] const ClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Many GET requests at once over shared connections: HTTP/2 streams on one connection where the
// server offers it, else up to `parallel` connections kept alive between requests. Each request has
// the same settings, time limits and per-hop URL check as with Client.
class Batch {
 public:
  struct Job {
    Request request;
    // Gets the body as it arrives; an error stops the whole batch and is returned unchanged.
    std::function<Status(std::string_view chunk)> on_chunk;
    // Called once the body is complete; an error stops the whole batch and is returned unchanged.
    std::function<Status(const Response&)> on_done;
  };

  explicit Batch(ClientOptions options);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Runs the jobs, at most `parallel` at a time, in the order given as far as starting goes. The
  // first failure stops every transfer still running: an error of a job's callback as it is, any
  // other as "GET " + URL + ": " + the description. Connections stay open for the next run.
  [[nodiscard]] Status run(const std::vector<Job>& jobs, std::size_t parallel);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trovana::http
