#include "common/http.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace trovana::http {

namespace {

// libcurl must be initialised once per process, before any handle exists and not concurrently
// with another thread using it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// First non-empty variable of the list.
std::string env_first(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

// The scheme of a URL in lower case ("https"), empty when there is none.
std::string scheme_of(std::string_view url) {
  auto u = url::parse(url);
  return u ? text::ascii_lower(u->scheme) : std::string();
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Bodies of redirect responses are thrown away; a server that sends an endless one is cut off.
constexpr std::size_t kRedirectBodyLimit = 1 << 20;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

Result<std::vector<X509Ptr>> load_certificates(const std::string& path) {
  auto pem = fs::read_file(path);
  if (!pem) return fail(pem.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                &BIO_free);
  if (!bio) return fail("out of memory");
  std::vector<X509Ptr> certs;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  ERR_clear_error();  // the reader ends with a "no start line" error at the end of the file
  if (certs.empty()) return fail("no PEM certificate in the file");
  return certs;
}

}  // namespace

// Texts for the status codes a server may send without a reason phrase (HTTP/2 has none).
std::string_view reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

namespace {

// What every transfer of one client or batch shares: its settings and the extra CA certificates.
struct Shared {
  ClientOptions options;
  std::vector<X509Ptr> extra_ca;
  std::string extra_ca_error;  // reported by every request when the file was unusable

  explicit Shared(ClientOptions o) : options(std::move(o)) {
    global_init();
    if (!options.extra_ca_file.empty()) {
      auto certs = load_certificates(options.extra_ca_file);
      if (certs) {
        extra_ca = std::move(*certs);
      } else {
        extra_ca_error = fmt::format("CA file {}: {}", options.extra_ca_file, certs.error());
      }
    }
  }
};

// One easy handle and the state of the request it carries, hop by hop. No redirect is followed by
// libcurl itself, so that every hop gets the proxy of its own scheme, passes the URL check, and the
// redirect count is exact.
struct Transfer {
  const Shared* shared = nullptr;
  CURL* curl = nullptr;

  char error_buffer[CURL_ERROR_SIZE] = {};
  Response response;
  const std::function<Status(std::string_view)>* on_chunk = nullptr;
  const Request* request = nullptr;
  curl_slist* headers = nullptr;
  std::size_t body_bytes = 0;
  std::size_t skipped_bytes = 0;
  std::string abort_error;       // set when a callback stopped the transfer
  bool consumer_failed = false;  // the stop came from the body's consumer
  bool status_checked = false;
  // Across the hops of one request.
  std::string url;
  long hop = 0;
  std::chrono::steady_clock::time_point deadline;

  explicit Transfer(const Shared& s) : shared(&s), curl(curl_easy_init()) {}
  ~Transfer() {
    clear_headers();
    if (curl) curl_easy_cleanup(curl);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void clear_headers() {
    if (headers) curl_slist_free_all(headers);
    headers = nullptr;
  }

  // Takes up a new request (its first hop is set up by next_hop).
  void begin(const Request& r, const std::function<Status(std::string_view)>& chunk_sink) {
    request = &r;
    on_chunk = &chunk_sink;
    body_bytes = 0;
    url = r.url;
    hop = 0;
    deadline = std::chrono::steady_clock::now() + shared->options.timeout.value_or(std::chrono::seconds(0));
    clear_headers();
    for (const auto& [name, value] : r.headers) {
      headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
    }
  }

  // Checks the time left and the URL of the hop to `url`, then sets the handle up for it.
  Status next_hop() {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (shared->options.timeout && left.count() <= 0) {
      return fail("operation timed out after {} seconds", shared->options.timeout->count());
    }
    if (request->check_url) {
      if (auto st = request->check_url(url); !st) return fail(st.error());
    }
    abort_error.clear();
    consumer_failed = false;
    setup_hop(left);
    return {};
  }

  // After a hop ended without a transport error: the URL of the redirect to follow, if any.
  Result<std::optional<std::string>> redirect_target() {
    if (!redirecting()) return std::optional<std::string>{};
    char* next = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    if (!next || !*next) return std::optional<std::string>{};
    if (hop >= shared->options.max_redirects) {
      return fail("too many redirects (more than {})", shared->options.max_redirects);
    }
    auto scheme = scheme_of(next);
    if (scheme != "http" && scheme != "https") return fail("redirect to an unsupported URL {}", next);
    ++hop;
    return std::optional<std::string>(next);
  }

  // The result of a finished hop: a redirect to follow (its URL set), or the end of the request.
  // Error: the request's failure text.
  Result<bool> finish_hop(CURLcode code) {
    if (!abort_error.empty()) return fail(abort_error);
    if (code != CURLE_OK) return fail(curl_error(code));
    auto next = redirect_target();
    if (!next) return fail(next.error());
    if (*next) {
      url = **next;
      return true;
    }
    // A response without a body never reached the write callback: judge its status here.
    if (auto st = check_status(); !st) return fail(st.error());
    return false;
  }

  static size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new response (after a 1xx or on another hop) starts: forget the earlier one.
      self->response = Response{};
      auto sp1 = line.find(' ');
      if (sp1 != std::string_view::npos) {
        std::string_view rest = line.substr(sp1 + 1);
        auto sp2 = rest.find(' ');
        std::string code(rest.substr(0, sp2));
        self->response.status = std::strtol(code.c_str(), nullptr, 10);
        if (sp2 != std::string_view::npos) self->response.reason = trim(rest.substr(sp2 + 1));
      }
      return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto name = text::ascii_lower(trim(line.substr(0, colon)));
      auto value = trim(line.substr(colon + 1));
      if (name == "content-length") {
        char* end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(value.c_str(), &end, 10);
        if (errno == 0 && end && *end == '\0' && !value.empty()) self->response.content_length = v;
      }
      self->response.headers.emplace_back(std::move(name), std::move(value));
    }
    return size * n;
  }

  Status check_status() {
    if (status_checked) return {};
    status_checked = true;
    if (response.reason.empty()) response.reason = std::string(reason_phrase(response.status));
    if (request->error_for_status && (response.status < 200 || response.status > 299)) {
      if (response.reason.empty()) return fail("HTTP status {}", response.status);
      return fail("HTTP status {} {}", response.status, response.reason);
    }
    return {};
  }

  bool redirecting() const {
    if (!is_followed_redirect(response.status)) return false;
    return std::any_of(response.headers.begin(), response.headers.end(),
                       [](const auto& h) { return h.first == "location"; });
  }

  static size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (self->redirecting()) {
      self->skipped_bytes += len;
      if (self->skipped_bytes > kRedirectBodyLimit) {
        self->abort_error = "redirect response body is too large";
        return CURL_WRITEFUNC_ERROR;
      }
      return len;
    }
    if (auto st = self->check_status(); !st) {
      self->abort_error = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
    std::string_view chunk(data, len);
    const std::size_t limit = self->request->body_limit;
    bool over = false;
    if (limit != 0 && self->body_bytes + chunk.size() > limit) {
      // Hand over what fits first, so that the consumer sees the byte that crossed the limit only
      // when the limit was one more than it expects (it may have its own, clearer error for that).
      chunk = chunk.substr(0, limit - self->body_bytes);
      over = true;
    }
    self->body_bytes += chunk.size();
    if (!chunk.empty() || !over) {
      if (auto st = (*self->on_chunk)(chunk); !st) {
        self->abort_error = st.error();
        self->consumer_failed = true;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (over) {
      self->abort_error = fmt::format("response body is larger than {} bytes", limit);
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }

  static CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<Transfer*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& cert : self->shared->extra_ca) {
      // Adding a certificate that the (possibly shared) store has already is harmless.
      X509_STORE_add_cert(store, cert.get());
    }
    ERR_clear_error();
    return CURLE_OK;
  }

  void set_proxy_for(const std::string& scheme) {
    std::string proxy;
    if (scheme == "https") {
      proxy = env_first({"https_proxy", "HTTPS_PROXY"});
    } else if (scheme == "http") {
      // libcurl leaves upper-case HTTP_PROXY alone on its own; this program honours it.
      proxy = env_first({"http_proxy", "HTTP_PROXY"});
    }
    if (proxy.empty()) proxy = env_first({"all_proxy", "ALL_PROXY"});
    // An empty text switches libcurl's own environment lookup off, so only the above applies.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    std::string no_proxy = env_first({"no_proxy", "NO_PROXY"});
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.empty() ? nullptr : no_proxy.c_str());
  }

  void setup_hop(std::chrono::milliseconds time_left) {
    const ClientOptions& options = shared->options;
    curl_easy_reset(curl);  // keeps the connection cache, so connections are reused
    error_buffer[0] = '\0';
    response = Response{};
    status_checked = false;
    skipped_bytes = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PRIVATE, this);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Without gzip: the bytes exactly as served.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, request->decode_gzip ? "gzip" : nullptr);
    if (!options.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (options.timeout) {
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<long long>(1, time_left.count())));
    }
    if (options.connect_timeout) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*options.connect_timeout).count();
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    if (!shared->extra_ca.empty()) {
      // libcurl may hand a connection a CA store cached from an earlier one instead of a fresh store;
      // without the cache every connection's store is built anew and gets the extra CA added here.
      curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Transfer::ssl_ctx_cb);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
    }
    set_proxy_for(scheme_of(url));
  }

  std::string curl_error(CURLcode code) const {
    if (error_buffer[0] != '\0') return trim(error_buffer);
    return curl_easy_strerror(code);
  }
};

}  // namespace

struct Client::Impl {
  Shared shared;
  Transfer transfer{shared};
  explicit Impl(ClientOptions options) : shared(std::move(options)) {}
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

const ClientOptions& Client::options() const {
  return impl_->shared.options;
}

Result<Response> Client::get(const Request& request,
                             const std::function<Status(std::string_view)>& on_chunk) {
  Transfer& t = impl_->transfer;
  if (!t.curl) return fail("cannot create an HTTP handle");
  if (!impl_->shared.extra_ca_error.empty()) return fail(impl_->shared.extra_ca_error);
  t.begin(request, on_chunk);
  for (;;) {
    if (auto st = t.next_hop(); !st) return fail(st.error());
    auto more = t.finish_hop(curl_easy_perform(t.curl));
    if (!more) return fail(more.error());
    if (!*more) return t.response;
  }
}

// ---------------------------------------------------------------------------------------------
// Batch

struct Batch::Impl {
  Shared shared;
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<Transfer>> slots;

  explicit Impl(ClientOptions options) : shared(std::move(options)) { multi = curl_multi_init(); }
  ~Impl() {
    slots.clear();  // every handle has left the multi handle by the end of run()
    if (multi) curl_multi_cleanup(multi);
  }
};

Batch::Batch(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Batch::~Batch() = default;

Status Batch::run(const std::vector<Job>& jobs, std::size_t parallel) {
  Impl& d = *impl_;
  if (!d.multi) return fail("cannot create an HTTP handle");
  parallel = std::max<std::size_t>(1, parallel);
  curl_multi_setopt(d.multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(d.multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(parallel));
  curl_multi_setopt(d.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(parallel));
  // The cache would otherwise follow the number of transfers under way, and close connections as a
  // run winds down that the next transfer could have used.
  curl_multi_setopt(d.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(parallel));
  while (d.slots.size() < std::min(parallel, jobs.size())) {
    d.slots.push_back(std::make_unique<Transfer>(d.shared));
    if (!d.slots.back()->curl) return fail("cannot create an HTTP handle");
  }

  std::vector<Transfer*> idle;
  for (auto& t : d.slots) idle.push_back(t.get());
  std::vector<std::size_t> job_of(d.slots.size(), 0);
  auto slot_index = [&](Transfer* t) {
    for (std::size_t i = 0; i < d.slots.size(); ++i)
      if (d.slots[i].get() == t) return i;
    return std::size_t{0};
  };
  std::vector<Transfer*> running;
  // Every way out leaves the multi handle empty, so the handles can be reused or freed.
  struct Detach {
    CURLM* multi;
    std::vector<Transfer*>& running;
    ~Detach() {
      for (Transfer* t : running) curl_multi_remove_handle(multi, t->curl);
    }
  } detach{d.multi, running};

  auto start_hop = [&](Transfer* t) -> Status {
    if (auto st = t->next_hop(); !st) return st;
    // HTTP/2 comes only through TLS: there, wait for the connection being made to tell whether it
    // carries several streams rather than open one more. Over plain HTTP the wait gains nothing.
    curl_easy_setopt(t->curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(t->curl, CURLOPT_PIPEWAIT, scheme_of(t->url) == "https" ? 1L : 0L);
    if (curl_multi_add_handle(d.multi, t->curl) != CURLM_OK) return fail("cannot start a transfer");
    running.push_back(t);
    return {};
  };
  auto prefixed = [&](std::size_t job, const std::string& error) {
    return fail("GET {}: {}", jobs[job].request.url, error);
  };

  std::size_t next = 0;
  for (;;) {
    while (!idle.empty() && next < jobs.size()) {
      Transfer* t = idle.back();
      idle.pop_back();
      const std::size_t job = next++;
      job_of[slot_index(t)] = job;
      if (!d.shared.extra_ca_error.empty()) return prefixed(job, d.shared.extra_ca_error);
      t->begin(jobs[job].request, jobs[job].on_chunk);
      if (auto st = start_hop(t); !st) return prefixed(job, st.error());
    }
    if (running.empty()) return {};

    int still = 0;
    if (CURLMcode mc = curl_multi_perform(d.multi, &still); mc != CURLM_OK) {
      return fail("HTTP: {}", curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(d.multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(d.multi, t->curl);
      running.erase(std::find(running.begin(), running.end(), t));
      const std::size_t job = job_of[slot_index(t)];
      const bool from_consumer = t->consumer_failed;
      auto more = t->finish_hop(code);
      if (!more) {
        if (from_consumer) return fail(more.error());
        return prefixed(job, more.error());
      }
      if (*more) {
        if (auto st = start_hop(t); !st) return prefixed(job, st.error());
        continue;
      }
      if (jobs[job].on_done) {
        if (auto st = jobs[job].on_done(t->response); !st) return st;
      }
      idle.push_back(t);
    }
    if (still > 0) {
      if (CURLMcode mc = curl_multi_poll(d.multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        return fail("HTTP: {}", curl_multi_strerror(mc));
      }
    }
  }
}

Result<std::pair<Response, std::string>> Client::get_body(const Request& request) {
  std::string body;
  auto r = get(request, [&](std::string_view chunk) -> Status {
    body.append(chunk);
    return {};
  });
  if (!r) return fail(r.error());
  return std::pair<Response, std::string>(std::move(*r), std::move(body));
}

}  // namespace trovana::http
