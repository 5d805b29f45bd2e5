/*
 * Exercises the HTTP client and the batch downloader against in-process loopback servers and
 * proxies. The areas covered are redirect limits, status handling, body limits, time limits, proxy
 * choice from the environment, TLS with an extra CA, gzip negotiation and connection reuse. Each
 * test registers paths on a LoopbackServer with serve, redirect_chain or handle, then drives a
 * Client or Batch. It checks the result against the server's recorded hits, requests and
 * connection counts. Tests that read proxy variables first clear every one of them through
 * ScopedEnv, so the environment of the test process cannot change their outcome.
 */
#include "common/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"

namespace trovana::http {
namespace {

using testing::LoopbackProxy;
using testing::LoopbackServer;
using testing::Reply;
using testing::ScopedEnv;
using testing::TestCa;

// Options shared by most tests: ten redirects allowed, a five-second connect limit, and the test
// CA as extra trust so the HTTPS loopback servers verify; callers vary only the overall time
// limit, or copy the result and change a field.
ClientOptions options(std::chrono::seconds timeout = std::chrono::seconds(20)) {
  return ClientOptions{.user_agent = "Trovana/1.58.0 (OTA)",
                       .timeout = timeout,
                       .connect_timeout = std::chrono::seconds(5),
                       .max_redirects = 10,
                       .extra_ca_file = TestCa::ca_file().string()};
}

// Reduces get_body's pair of response metadata and body to the body alone, passing any error
// through unchanged; a limit of 0 goes into body_limit as is, which the body-limit test shows
// means no limit.
Result<std::string> fetch(Client& client, const std::string& url, std::size_t limit = 0) {
  auto r = client.get_body(Request{.url = url, .body_limit = limit});
  if (!r) return fail(r.error());
  return r->second;
}

TEST(HttpClient, RedirectChainsUpToTenAreFollowedAndTheEleventhIsRefused) {
  LoopbackServer server;
  server.serve("/final", "landed");
  struct Case {
    int hops;
    bool ok;
  };
  // Hop counts around the limit of ten: 10 hops is ten redirects then /final, which succeeds; 11
  // means the eleventh redirect response arrives but its target is not followed; 12 checks that
  // nothing past the eleventh hop is requested either.
  for (Case c : {Case{0, true}, Case{1, true}, Case{10, true}, Case{11, false}, Case{12, false}}) {
    SCOPED_TRACE(c.hops);
    // A distinct prefix per case keeps each chain's paths apart on the one server that all cases
    // share.
    std::string prefix = "/chain" + std::to_string(c.hops);
    std::string start = "/final";
    if (c.hops > 0) {
      server.redirect_chain(prefix, c.hops, "/final");
      start = prefix + "/1";
    }
    // The server lives across all cases, so /final's hit count is cumulative and only the change
    // from this value is compared.
    auto before = server.hits("/final");
    Client client(options());
    auto body = fetch(client, server.url(start));
    if (c.ok) {
      ASSERT_TRUE(body) << body.error();
      EXPECT_EQ(*body, "landed");
      EXPECT_EQ(server.hits("/final"), before + 1);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error(), "too many redirects (more than 10)");
      // The refused hop is never requested.
      EXPECT_EQ(server.hits("/final"), before);
      // The eleventh redirect response itself is fetched once; only the request it points to is
      // withheld.
      EXPECT_EQ(server.hits(prefix + "/11"), 1u);
      if (c.hops == 12) {
        EXPECT_EQ(server.hits(prefix + "/12"), 0u);
      }
    }
  }
}

TEST(HttpClient, EveryRedirectStatusIsFollowedToAnAbsoluteOrRelativeLocation) {
  LoopbackServer server;
  server.serve("/target", "here");
  // Each redirect status is tried with a full URL and with a bare relative name; "target" resolved
  // against /rel becomes /target on the same server.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // Both redirect paths are registered again on every pass, with the status of the current
    // iteration.
    server.serve("/abs", Reply{.status = status, .headers = {{"Location", server.url("/target")}}});
    server.serve("/rel", Reply{.status = status, .headers = {{"Location", "target"}}});
    Client client(options());
    for (const char* path : {"/abs", "/rel"}) {
      auto body = fetch(client, server.url(path));
      ASSERT_TRUE(body) << body.error();
      EXPECT_EQ(*body, "here");
    }
  }
}

TEST(HttpClient, StatusOutsideTwoHundredsIsAnErrorWithItsReasonPhrase) {
  LoopbackServer server;
  struct Case {
    int status;
    std::string error;  // empty: success
  };
  // 304 and a 302 lacking Location are counted as errors like 404 and 5xx, since the client can
  // neither use nor follow them.
  const std::vector<Case> cases = {
      {200, ""},
      {204, ""},
      {404, "HTTP status 404 Not Found"},
      {500, "HTTP status 500 Internal Server Error"},
      {503, "HTTP status 503 Service Unavailable"},
      {304, "HTTP status 304 Not Modified"},
      {302, "HTTP status 302 Found"},  // a redirect without a Location cannot be followed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string path = "/s" + std::to_string(c.status);
    // 204 and 304 are served with an empty body, as those statuses carry none.
    server.serve(path, Reply{.status = c.status, .body = c.status == 204 || c.status == 304 ? "" : "text"});
    Client client(options());
    auto r = client.get_body(Request{.url = server.url(path)});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->first.status, c.status);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    // Asked not to judge the status, the client hands over the response as it is.
    auto raw = client.get_body(Request{.url = server.url(path), .error_for_status = false});
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->first.status, c.status);
    EXPECT_FALSE(raw->first.reason.empty());
  }
}

TEST(HttpClient, ReasonPhraseHeadersAndLengthOfTheFinalResponseAreReported) {
  LoopbackServer server;
  server.serve("/data", Reply{.body = "12345", .headers = {{"X-Thing", "yes"}}});
  // Two redirects precede /data so the test can show that status, reason, length and headers
  // describe only the last response.
  server.redirect_chain("/via", 2, "/data");
  Client client(options());
  auto r = client.get_body(Request{.url = server.url("/via/1")});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->first.status, 200);
  EXPECT_EQ(r->first.reason, "OK");
  // The body "12345" is five bytes, matching the reported content length.
  EXPECT_EQ(r->first.content_length, 5u);
  bool found = false;
  // Header names come back lower-cased, so X-Thing set on the server is found as x-thing.
  for (const auto& [k, v] : r->first.headers) found |= k == "x-thing" && v == "yes";
  EXPECT_TRUE(found);
  // Headers of the redirect responses are not mixed in.
  for (const auto& [k, v] : r->first.headers) EXPECT_NE(k, "location");
}

TEST(HttpClient, SendsTheUserAgentAndRequestHeaders) {
  LoopbackServer server;
  server.serve("/p", "x");
  Client client(options());
  auto r = client.get_body(Request{.url = server.url("/p"), .headers = {{"Cache-Control", "no-cache"}}});
  ASSERT_TRUE(r) << r.error();
  // Exactly one request was recorded, and the server's header map is keyed by lower-case names.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto ua = reqs[0].headers.find("user-agent");
  ASSERT_NE(ua, reqs[0].headers.end());
  EXPECT_EQ(ua->second, "Trovana/1.58.0 (OTA)");
  auto cc = reqs[0].headers.find("cache-control");
  ASSERT_NE(cc, reqs[0].headers.end());
  EXPECT_EQ(cc->second, "no-cache");
}

TEST(HttpClient, BodyLimitAllowsExactlyTheLimit) {
  LoopbackServer server;
  // 70000 bytes is above 65536, so the 65536 case fails as well, not only the case one byte short.
  const std::string body(70000, 'a');
  server.serve("/big", body);
  struct Case {
    std::size_t limit;
    bool ok;
  };
  for (Case c :
       {Case{0, true}, Case{70000, true}, Case{70001, true}, Case{69999, false}, Case{65536, false}}) {
    SCOPED_TRACE(c.limit);
    Client client(options());
    std::size_t delivered = 0;
    // get streams the body through the callback instead of collecting it; a returned error from
    // the callback would end the transfer.
    auto r = client.get(Request{.url = server.url("/big"), .body_limit = c.limit},
                        [&](std::string_view chunk) -> Status {
                          delivered += chunk.size();
                          return {};
                        });
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(delivered, body.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "response body is larger than " + std::to_string(c.limit) + " bytes");
      // Never more than the limit reaches the consumer.
      EXPECT_LE(delivered, c.limit);
    }
  }
}

TEST(HttpClient, ConsumerErrorStopsTheTransferAndIsReturnedUnchanged) {
  LoopbackServer server;
  // A 1 MiB body (1 << 20 bytes), so stopping after the first chunk leaves most of the transfer
  // undelivered.
  server.serve("/big", std::string(1 << 20, 'b'));
  Client client(options());
  int calls = 0;
  auto r = client.get(Request{.url = server.url("/big")}, [&](std::string_view) -> Status {
    ++calls;
    return fail("disk full, say");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk full, say");
  // Exactly one call: once the consumer fails, no further chunk is handed to it.
  EXPECT_EQ(calls, 1);
}

TEST(HttpClient, StalledBodyEndsAtTheOverallTimeLimit) {
  LoopbackServer server;
  server.serve(
      "/stall",
      Reply{.body = std::string(100, 's'), .stall_after = 10, .stall_for = std::chrono::milliseconds(20000)});
  Client client(options(std::chrono::seconds(1)));
  auto start = std::chrono::steady_clock::now();
  auto r = fetch(client, server.url("/stall"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_LT(took, std::chrono::seconds(5));
  // Between 0.9 s and 5 s: the 1 s overall limit ended the request, not the end of the 20 s stall.
  EXPECT_GE(took, std::chrono::milliseconds(900));
}

TEST(HttpClient, TimeLimitCoversAllRedirectHops) {
  LoopbackServer server;
  // Each hop stalls 600 ms before its (empty-bodied) answer; three hops exceed one second.
  for (int i = 1; i <= 3; ++i) {
    // Three hops of 600 ms each make 1800 ms; each hop alone is under the 1 s limit, so the
    // failure shows the limit spans all hops together.
    server.serve("/slow/" + std::to_string(i),
                 Reply{.status = 302,
                       .body = "m",
                       .headers = {{"Location", "/slow/" + std::to_string(i + 1)}},
                       .stall_after = 0,
                       .stall_for = std::chrono::milliseconds(600)});
  }
  server.serve("/slow/4", "end");
  Client client(options(std::chrono::seconds(1)));
  auto start = std::chrono::steady_clock::now();
  auto r = fetch(client, server.url("/slow/1"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(HttpClient, BodyCutShortIsAnError) {
  LoopbackServer server;
  // The header announces 100 bytes but only 50 are sent before the connection ends.
  server.serve("/cut", Reply{.body = std::string(50, 'c'), .declared_length = 100});
  Client client(options());
  auto r = fetch(client, server.url("/cut"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

TEST(HttpClient, ConnectionRefusedIsAnError) {
  int port;
  {
    // The server is destroyed at the end of this block, leaving a port that nothing listens on, so
    // the later connect is refused.
    LoopbackServer gone;
    port = gone.port();
  }
  Client client(options());
  auto r = fetch(client, "http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(r);
  // "onnect" matches the error text whether it spells Connect or connect.
  EXPECT_NE(r.error().find("onnect"), std::string::npos) << r.error();
}

TEST(HttpClient, ConnectTimeLimitEndsAConnectionThatIsNeverAccepted) {
  // A listening socket that never accepts, its backlog filled: further connection attempts hang.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // Backlog 0 and no accept: the filler sockets below occupy the queue.
  ASSERT_EQ(::listen(listener, 0), 0);
  // The socket was bound to port 0, so the kernel's chosen port is read back into addr.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking so these connects return at once instead of hanging the test themselves.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    fillers.push_back(fd);
  }
  auto o = options(std::chrono::seconds(30));
  // The overall limit is 30 s but connect is 1 s, so only the connect limit can end the request
  // within the asserted window.
  o.connect_timeout = std::chrono::seconds(1);
  Client client(o);
  auto start = std::chrono::steady_clock::now();
  auto r = fetch(client, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x");
  auto took = std::chrono::steady_clock::now() - start;
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Timeout was reached"), std::string::npos) << r.error();
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  Client client(options());
  // Schemes other than http and https are refused when given directly.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x"}) {
    SCOPED_TRACE(url);
    auto r = fetch(client, url);
    ASSERT_FALSE(r);
  }
  LoopbackServer server;
  // The same refusal applies when a redirect points at another scheme, with the target URL named
  // in the error.
  server.serve("/to-file", Reply{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
  auto r = fetch(client, server.url("/to-file"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "redirect to an unsupported URL file:///etc/passwd");
}

TEST(HttpClient, OneClientReusesItsConnection) {
  LoopbackServer server;
  server.serve("/a", "a");
  server.serve("/b", "b");
  {
    Client client(options());
    ASSERT_TRUE(fetch(client, server.url("/a")));
    ASSERT_TRUE(fetch(client, server.url("/b")));
    ASSERT_TRUE(fetch(client, server.url("/a")));
  }
  // Three requests over one client used one connection.
  EXPECT_EQ(server.connections(), 1u);
  {
    Client other(options());
    ASSERT_TRUE(fetch(other, server.url("/a")));
  }
  // A second client opens its own connection; connections are not shared between clients.
  EXPECT_EQ(server.connections(), 2u);
}

TEST(HttpClient, HttpsWithTheExtraCa) {
  LoopbackServer server(LoopbackServer::Options{.scheme = LoopbackServer::Scheme::Https});
  server.serve("/secure", "tls body");
  struct Case {
    std::string host;
    std::string ca;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"localhost", TestCa::ca_file().string(), true},
      {"127.0.0.1", TestCa::ca_file().string(), true},
      {"localhost", "", false},  // the system store alone does not know the test CA
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.ca);
    auto o = options();
    o.extra_ca_file = c.ca;
    Client client(o);
    // The second argument of url puts the given host name into the URL in place of the default.
    auto r = fetch(client, server.url("/secure", c.host));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, "tls body");
    } else {
      ASSERT_FALSE(r);
    }
  }
}

TEST(HttpClient, HttpsOverIpv6Loopback) {
  LoopbackServer server(
      LoopbackServer::Options{.scheme = LoopbackServer::Scheme::Https, .bind_address = "::1"});
  server.serve("/v6", "six");
  Client client(options());
  auto r = fetch(client, server.url("/v6"));
  // Skipped only when the error contains both "ould" and "connect", i.e. a connect failure, taken
  // as a sign the machine lacks IPv6 loopback; any other error fails the test.
  if (!r && r.error().find("ould") != std::string::npos && r.error().find("connect") != std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback here: " << r.error();
  }
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "six");
}

TEST(HttpClient, UnreadableExtraCaFileIsReported) {
  struct Case {
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/ca.pem", "CA file /nonexistent/ca.pem: No such file or directory (os error 2)"},
      {"/etc/hostname", "CA file /etc/hostname: no PEM certificate in the file"},
  };
  LoopbackServer server;
  server.serve("/x", "x");
  for (const auto& c : cases) {
    auto o = options();
    o.extra_ca_file = c.file;
    Client client(o);
    auto r = fetch(client, server.url("/x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// Proxy variables are read from the environment, upper or lower case, per scheme of the request.
TEST(HttpClient, ProxiesFromTheEnvironment) {
  LoopbackServer http;
  http.serve("/p", "origin");
  LoopbackServer https(LoopbackServer::Options{.scheme = LoopbackServer::Scheme::Https});
  https.serve("/p", "origin");

  // All eight variables are cleared in every case, so only the case's own settings take effect.
  const std::vector<std::string> names = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                          "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;  // value "PROXY" is the proxy's URL
    bool http_via_proxy;
    bool https_via_proxy;
  };
  const std::vector<Case> cases = {
      {{}, false, false},
      {{{"http_proxy", "PROXY"}}, true, false},
      {{{"HTTP_PROXY", "PROXY"}}, true, false},
      {{{"https_proxy", "PROXY"}}, false, true},
      {{{"HTTPS_PROXY", "PROXY"}}, false, true},
      {{{"all_proxy", "PROXY"}}, true, true},
      {{{"ALL_PROXY", "PROXY"}}, true, true},
      // NO_PROXY names hosts as written in the URL: 127.0.0.1 does not cover localhost.
      {{{"ALL_PROXY", "PROXY"}, {"NO_PROXY", "127.0.0.1"}}, false, true},
      {{{"HTTP_PROXY", "PROXY"}, {"no_proxy", "localhost,127.0.0.1"}}, false, false},
      {{{"HTTPS_PROXY", "PROXY"}, {"NO_PROXY", "*"}}, false, false},
      {{{"ALL_PROXY", "PROXY"}, {"NO_PROXY", "example.invalid"}}, true, true},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    // A fresh proxy per case, so request_lines holds only this case's traffic.
    LoopbackProxy proxy;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // Clearing happens first, then the case's values are set; the ScopedEnv objects live in env
    // until the iteration ends.
    for (const auto& n : names) env.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
    for (const auto& [k, v] : c.env)
      env.push_back(std::make_unique<ScopedEnv>(k, v == "PROXY" ? proxy.url() : v));

    Client client(options());
    auto a = fetch(client, http.url("/p"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, "origin");
    // The HTTPS request names localhost, while the http server's URL uses its default host, which
    // lets the NO_PROXY cases tell the two apart.
    auto b = fetch(client, https.url("/p", "localhost"));
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*b, "origin");

    auto lines = proxy.request_lines();
    bool saw_http = false, saw_https = false;
    for (const auto& l : lines) {
      // Through a proxy, plain HTTP is sent as GET with the full URL, HTTPS as a CONNECT tunnel to
      // host:port.
      saw_http |= l.starts_with("GET " + http.url("/p") + " ");
      saw_https |= l.starts_with("CONNECT localhost:" + std::to_string(https.port()) + " ");
    }
    EXPECT_EQ(saw_http, c.http_via_proxy);
    EXPECT_EQ(saw_https, c.https_via_proxy);
    // One line per proxied request: ALL_PROXY alone gives 1 + 1 = 2, HTTP_PROXY with both hosts
    // excluded gives 0.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(c.http_via_proxy) + c.https_via_proxy);
  }
}

TEST(HttpClient, RedirectAcrossSchemesUsesTheProxyOfTheNewScheme) {
  LoopbackServer https(LoopbackServer::Options{.scheme = LoopbackServer::Scheme::Https});
  https.serve("/end", "secure end");
  LoopbackServer http;
  http.serve("/start", Reply{.status = 301, .headers = {{"Location", https.url("/end", "localhost")}}});
  LoopbackProxy proxy;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  // Every proxy variable except HTTPS_PROXY is cleared, so only the https hop may use the proxy.
  for (const char* n :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
  env.push_back(std::make_unique<ScopedEnv>("HTTPS_PROXY", proxy.url()));

  Client client(options());
  auto r = fetch(client, http.url("/start"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "secure end");
  auto lines = proxy.request_lines();
  // One line only: the http hop went direct, and the redirected https request went through a
  // CONNECT.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("CONNECT localhost:")) << lines[0];
  EXPECT_EQ(http.hits("/start"), 1u);
}

// The gzip tool's output for `text`.
std::string gzip_of(const std::string& text) {
  // mkstemp replaces the XXXXXX with a unique suffix and creates the file.
  char name[] = "/tmp/trovana-http-gzip-XXXXXX";
  const int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  std::string out;
  // gzip -9 -c writes the compressed file to standard output, read here through the pipe.
  FILE* pipe = ::popen((std::string("gzip -9 -c ") + name).c_str(), "r");
  char buf[4096];
  for (std::size_t n; pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // pclose returning 0 means gzip exited successfully; -1 stands in when the pipe could not be
  // opened.
  EXPECT_EQ(pipe ? ::pclose(pipe) : -1, 0);
  ::unlink(name);
  return out;
}

TEST(HttpClient, GzipIsOfferedOnlyWhenAskedForAndTheLimitCountsDecodedBytes) {
  LoopbackServer server;
  const std::string text(50000, 'z');
  const std::string packed = gzip_of(text);
  // 50000 identical bytes compress below 1000, so a limit counted on compressed bytes could never
  // trip in these cases.
  ASSERT_LT(packed.size(), 1000u);
  // Compressed only for a client that offers gzip, as a host that compresses on the way does.
  server.handle("/doc", [&](const testing::RecordedRequest& r) {
    auto ae = r.headers.find("accept-encoding");
    if (ae != r.headers.end() && ae->second.find("gzip") != std::string::npos) {
      return Reply{.body = packed, .headers = {{"Content-Encoding", "gzip"}}};
    }
    return Reply{.body = text};
  });
  struct Case {
    bool decode;
    std::size_t limit;
    std::string error;  // empty: the body is `text`
  };
  for (Case c :
       {Case{true, 0, ""}, Case{true, text.size(), ""},
        Case{true, text.size() - 1, "response body is larger than 49999 bytes"}, Case{false, 0, ""}}) {
    SCOPED_TRACE(std::to_string(c.decode) + "/" + std::to_string(c.limit));
    Client client(options());
    auto r =
        client.get_body(Request{.url = server.url("/doc"), .body_limit = c.limit, .decode_gzip = c.decode});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->second == text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    const auto last = server.requests().back();
    // accept-encoding is sent exactly when decoding was requested.
    EXPECT_EQ(last.headers.count("accept-encoding"), c.decode ? 1u : 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// Batch

TEST(HttpBatch, ManyRequestsShareAFewKeptConnections) {
  LoopbackServer server(LoopbackServer::Options{.scheme = LoopbackServer::Scheme::Https});
  constexpr int kFiles = 40;
  std::vector<std::string> bodies(kFiles), got(kFiles);
  std::vector<Batch::Job> jobs;
  std::vector<int> done(kFiles, 0);
  for (int i = 0; i < kFiles; ++i) {
    // Sizes run from 1000 up to 1000 + 39 × 997 = 39883 bytes, each filled with one letter cycling
    // a..z, so any mixed-up body shows.
    bodies[i] = std::string(1000 + i * 997, static_cast<char>('a' + i % 26));
    server.serve("/o/" + std::to_string(i), bodies[i]);
    jobs.push_back(Batch::Job{.request = Request{.url = server.url("/o/" + std::to_string(i), "localhost")},
                              .on_chunk = [&got, i](std::string_view c) -> Status {
                                got[i].append(c);
                                return {};
                              },
                              .on_done = [&done, i](const Response& r) -> Status {
                                EXPECT_EQ(r.status, 200);
                                ++done[i];
                                return {};
                              }});
  }
  Batch batch(options());
  // The second argument is the parallelism the test expects to bound connections: at most 6 are
  // asserted below.
  auto st = batch.run(jobs, 6);
  ASSERT_TRUE(st) << st.error();
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(got[i] == bodies[i]) << i;
    EXPECT_EQ(done[i], 1) << i;
  }
  EXPECT_LE(server.connections(), 6u);
  // A second run of the same batch goes over the connections it already has.
  const auto before = server.connections();
  for (auto& g : got) g.clear();
  ASSERT_TRUE(batch.run(jobs, 6));
  // The second run opens no new connection, reusing the ones kept from the first.
  EXPECT_EQ(server.connections(), before);
  EXPECT_TRUE(got[kFiles - 1] == bodies[kFiles - 1]);
  // Every request of both runs carried the configured user agent.
  for (const auto& r : server.requests())
    EXPECT_EQ(r.headers.find("user-agent")->second, "Trovana/1.58.0 (OTA)");
}

TEST(HttpBatch, TheFirstFailureStopsTheBatchWithItsText) {
  LoopbackServer server;
  server.serve("/ok", std::string(5000, 'k'));
  server.serve("/gone", Reply{.status = 404, .body = "no"});
  server.serve("/slow", Reply{.body = std::string(5000, 's'),
                              .stall_after = 10,
                              .stall_for = std::chrono::milliseconds(20000)});
  server.serve("/final", "landed");
  server.redirect_chain("/hop", 2, "/final");
  const auto ok_chunk = [](std::string_view) -> Status { return {}; };
  const auto refuse_user = [](std::string_view url) -> Status {
    // Refuses any URL containing '@', which catches a redirect target carrying userinfo.
    if (url.find('@') != std::string_view::npos) return fail("refusing URL {}", url);
    return {};
  };
  struct Case {
    std::string what;
    std::vector<Batch::Job> jobs;
    std::string error;  // empty: succeeds
  };
  // Client-side failures are prefixed with "GET <url>: " while consumer and completion errors come
  // back unchanged.
  const std::vector<Case> cases = {
      {"404 among good ones",
       {{.request = {.url = server.url("/ok")}, .on_chunk = ok_chunk},
        {.request = {.url = server.url("/gone")}, .on_chunk = ok_chunk}},
       "GET " + server.url("/gone") + ": HTTP status 404 Not Found"},
      {"the consumer refuses a body; a stalled transfer beside it is stopped",
       {{.request = {.url = server.url("/slow")}, .on_chunk = ok_chunk},
        {.request = {.url = server.url("/ok")},
         .on_chunk = [](std::string_view) -> Status { return fail("object is larger than listed"); }}},
       "object is larger than listed"},
      {"the completion check refuses",
       {{.request = {.url = server.url("/ok")},
         .on_chunk = ok_chunk,
         .on_done = [](const Response&) -> Status { return fail("object does not match"); }}},
       "object does not match"},
      {"body over the limit",
       {{.request = {.url = server.url("/ok"), .body_limit = 4999}, .on_chunk = ok_chunk}},
       "GET " + server.url("/ok") + ": response body is larger than 4999 bytes"},
      {"redirects are followed",
       {{.request = {.url = server.url("/hop/1"), .check_url = refuse_user}, .on_chunk = ok_chunk}},
       ""},
      {"every hop passes the URL check",
       {{.request = {.url = server.url("/r"), .check_url = refuse_user}, .on_chunk = ok_chunk}},
       "GET " + server.url("/r") + ": refusing URL " + server.url("/final", "u@127.0.0.1")},
      {"connection refused",
       {{.request = {.url = "http://127.0.0.1:1/x"}, .on_chunk = ok_chunk}},
       "GET http://127.0.0.1:1/x: ..."},
  };
  // /r redirects to /final with "u@" in the authority; refuse_user rejects that hop before it is
  // requested.
  server.serve("/r", Reply{.status = 302, .headers = {{"Location", server.url("/final", "u@127.0.0.1")}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Batch batch(options());
    const auto start = std::chrono::steady_clock::now();
    auto st = batch.run(c.jobs, 6);
    // Every case ends within 10 s, which requires the 20 s stall on /slow to be cut off when its
    // sibling job fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else if (c.error.ends_with("...")) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().starts_with(c.error.substr(0, c.error.size() - 3))) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.error);
    }
  }
  // Only the "redirects are followed" case reaches /final; the hop refused by the URL check never
  // does.
  EXPECT_EQ(server.hits("/final"), 1u);  // the refused hop was never requested
}

}  // namespace
}  // namespace trovana::http

namespace trovana::testing {
namespace {

// Test servers on a fixed port must not share it: a second listener would take connections meant
// for the first (another test process on the same machine, with another CA).
TEST(LoopbackServerHelper, AFixedPortIsNeverShared) {
  // The first server picks a port; a second server asking for that same port without waiting must
  // throw.
  auto first = std::make_unique<LoopbackServer>();
  const int port = first->port();
  EXPECT_THROW(LoopbackServer(LoopbackServer::Options{.port = port}), std::runtime_error);

  // Frees the port after 500 ms, while the second server is already waiting for it.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    first.reset();
  });
  // wait_for_port lets this constructor block until the first server releases the port, up to 10
  // s.
  LoopbackServer second(LoopbackServer::Options{.port = port, .wait_for_port = std::chrono::seconds(10)});
  release.join();
  second.serve("/x", "second");
  // No extra CA is configured, since this server speaks plain http.
  http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(10)});
  auto r = client.get_body(http::Request{.url = second.url("/x")});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->second, "second");
}

}  // namespace
}  // namespace trovana::testing
