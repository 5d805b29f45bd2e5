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

struct Client::Impl {
  ClientOptions options;
  CURL* curl = nullptr;
  std::vector<X509Ptr> extra_ca;
  std::string extra_ca_error;  // reported by every HTTPS request when the file was unusable

  // Per transfer
  char error_buffer[CURL_ERROR_SIZE] = {};
  Response response;
  bool in_final_headers = false;
  const std::function<Status(std::string_view)>* on_chunk = nullptr;
  const Request* request = nullptr;
  std::size_t body_bytes = 0;
  std::size_t skipped_bytes = 0;
  std::string abort_error;  // set when a callback stopped the transfer
  bool status_checked = false;

  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  static size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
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
    if (request->on_response) return request->on_response(response);
    return {};
  }

  bool redirecting() const {
    if (!is_followed_redirect(response.status)) return false;
    return std::any_of(response.headers.begin(), response.headers.end(),
                       [](const auto& h) { return h.first == "location"; });
  }

  static size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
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
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (over) {
      self->abort_error = fmt::format("response body is larger than {} bytes", limit);
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }

  // Called by libcurl several times a second, also while no data arrives.
  static int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Impl*>(user);
    if (auto st = self->request->keep_going(); !st) {
      self->abort_error = st.error();
      return 1;
    }
    return 0;
  }

  static CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& cert : self->extra_ca) {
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

  // One hop: no redirect is followed by libcurl itself, so that every hop gets the proxy of its own
  // scheme and the redirect count is exact.
  CURLcode perform_hop(const std::string& url, curl_slist* headers, std::chrono::milliseconds time_left) {
    curl_easy_reset(curl);  // keeps the connection cache, so connections are reused
    error_buffer[0] = '\0';
    response = Response{};
    status_checked = false;
    skipped_bytes = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);  // bytes exactly as served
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
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::header_cb);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    if (request->keep_going) {
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::progress_cb);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    if (!extra_ca.empty()) {
      // libcurl may hand a connection a CA store cached from an earlier one instead of a fresh store;
      // without the cache every connection's store is built anew and gets the extra CA added here.
      curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Impl::ssl_ctx_cb);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
    }
    set_proxy_for(scheme_of(url));
    return curl_easy_perform(curl);
  }

  std::string curl_error(CURLcode code) const {
    if (error_buffer[0] != '\0') return trim(error_buffer);
    return curl_easy_strerror(code);
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->curl = curl_easy_init();
  if (!impl_->options.extra_ca_file.empty()) {
    auto certs = load_certificates(impl_->options.extra_ca_file);
    if (certs) {
      impl_->extra_ca = std::move(*certs);
    } else {
      impl_->extra_ca_error = fmt::format("CA file {}: {}", impl_->options.extra_ca_file, certs.error());
    }
  }
}

Client::~Client() = default;

Result<Response> Client::get(const Request& request,
                             const std::function<Status(std::string_view)>& on_chunk) {
  Impl& d = *impl_;
  if (!d.curl) return fail("cannot create an HTTP handle");
  if (!d.extra_ca_error.empty()) return fail(d.extra_ca_error);

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_guard(headers, &curl_slist_free_all);

  d.request = &request;
  d.on_chunk = &on_chunk;
  d.body_bytes = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + d.options.timeout.value_or(std::chrono::seconds(0));

  std::string url = request.url;
  for (long hop = 0;; ++hop) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (d.options.timeout && left.count() <= 0) {
      return fail("operation timed out after {} seconds", d.options.timeout->count());
    }
    if (request.check_url) {
      if (auto st = request.check_url(url); !st) return fail(st.error());
    }
    d.abort_error.clear();
    CURLcode code = d.perform_hop(url, headers, left);
    if (!d.abort_error.empty()) return fail(d.abort_error);
    if (code != CURLE_OK) return fail(d.curl_error(code));

    if (d.redirecting()) {
      char* next = nullptr;
      curl_easy_getinfo(d.curl, CURLINFO_REDIRECT_URL, &next);
      if (next && *next) {
        if (hop >= d.options.max_redirects) {
          return fail("too many redirects (more than {})", d.options.max_redirects);
        }
        auto scheme = scheme_of(next);
        if (scheme != "http" && scheme != "https") return fail("redirect to an unsupported URL {}", next);
        url = next;
        continue;
      }
    }
    // A response without a body never reached the write callback: judge its status here.
    if (auto st = d.check_status(); !st) return fail(st.error());
    return d.response;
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
