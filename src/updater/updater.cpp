#include "updater/updater.hpp"

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace trovana::updater {

namespace {

constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string status_text(long status, std::string_view reason) {
  if (reason.empty()) reason = http::reason_phrase(status);
  if (reason.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, reason);
}

Result<Settings> parse_settings(const json::Json& settings) {
  auto r = json::ObjectReader::of(settings, "struct Config");
  if (!r) return fail(r.error());
  Settings s;
  if (const json::Json* endpoints = r->find("endpoints"); endpoints && !endpoints->is_null()) {
    if (!endpoints->is_array()) {
      return fail("field `endpoints`: invalid type: {}, expected a sequence", json::describe(*endpoints));
    }
    for (const auto& e : *endpoints) {
      if (!e.is_string()) {
        return fail("field `endpoints`: invalid type: {}, expected a string", json::describe(e));
      }
      s.endpoints.push_back(e.get<std::string>());
    }
  }
  auto pubkey = r->string("pubkey");
  if (!pubkey) return fail(pubkey.error());
  s.pubkey = std::move(*pubkey);
  if (s.endpoints.empty()) return fail(std::string(kNoEndpoints));
  for (const auto& e : s.endpoints) {
    if (auto ok = check_url(e); !ok) return fail(ok.error());
    // check_url has read it already.
    if (text::ascii_lower(url::parse(e)->scheme) != "https") return fail(std::string(kInsecureEndpoint));
  }
  return s;
}

std::string expand_endpoint(std::string_view url_template, std::string_view current_version,
                            std::string_view target, std::string_view arch, std::string_view bundle_type) {
  std::string url(url_template);
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", current_version);
  replace_all(url, "%7B%7Btarget%7D%7D", target);
  replace_all(url, "%7B%7Barch%7D%7D", arch);
  replace_all(url, "%7B%7Bbundle_type%7D%7D", bundle_type);
  replace_all(url, "{{current_version}}", current_version);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{bundle_type}}", bundle_type);
  return url;
}

Result<Updater> Updater::build(const json::Json& settings, Options options) {
  auto s = parse_settings(settings);
  if (!s) return fail(s.error());
  return build(std::move(*s), std::move(options));
}

Result<Updater> Updater::build(Settings settings, Options options) {
  auto current = Version::parse(options.current_version);
  if (!current) return fail(current.error());
  if (options.client.user_agent.empty()) {
    options.client.user_agent = fmt::format("trovana-updater/{}", options.current_version);
  }
  return Updater(std::move(settings), std::move(options), std::move(*current));
}

Result<std::optional<Update>> Updater::check() const {
  http::Client client(options_.client);
  std::optional<std::string> last_error;
  std::optional<Manifest> manifest;
  const std::string current_text = current_.to_string();
  for (const auto& endpoint : settings_.endpoints) {
    http::Request request;
    request.url =
        expand_endpoint(endpoint, current_text, options_.target, options_.arch, options_.bundle_type);
    // No headers are configured, so the updater's own Accept is always sent.
    request.headers.emplace_back("Accept", "application/json");
    request.body_limit = options_.manifest_limit;
    request.error_for_status = false;
    auto got = client.get_body(request);
    if (!got) {
      log::error(kLogTarget, "failed to check for updates: {}", got.error());
      last_error = got.error();
      continue;
    }
    const auto& [response, body] = *got;
    if (response.status == 204) {
      log::debug(kLogTarget, "update endpoint returned 204 No Content");
      return std::optional<Update>{};
    }
    if (response.status < 200 || response.status > 299) {
      log::error(kLogTarget, "update endpoint did not respond with a successful status code");
      continue;
    }
    auto document = json::parse_strict(body);
    if (!document) {
      // Not JSON at all: this endpoint is unusable; another one may still answer.
      last_error = document.error();
      continue;
    }
    auto parsed = parse_manifest(*document);
    if (!parsed) {
      log::error(kLogTarget, "failed to deserialize update response: {}", parsed.error());
      last_error = parsed.error();
      continue;
    }
    manifest = std::move(*parsed);
    last_error.reset();
    break;
  }
  if (last_error) return fail(*last_error);
  if (!manifest) return fail("Could not fetch a valid release JSON from the remote");

  if (!(manifest->version > current_)) return std::optional<Update>{};

  auto entry = select_entry(*manifest, platform_keys(options_.target, options_.arch, options_.bundle_type));
  if (!entry) return fail(entry.error());
  Update update;
  update.current_version = current_text;
  update.version = manifest->version.to_string();
  update.date = manifest->pub_date;
  update.notes = manifest->notes;
  update.download_url = std::move(entry->url);
  update.signature = std::move(entry->signature);
  update.raw = std::move(manifest->raw);
  return std::optional<Update>{std::move(update)};
}

Result<std::string> Updater::download(const Update& update, const ProgressFn& on_chunk,
                                      const FinishFn& on_finish) const {
  http::ClientOptions client_options = options_.client;
  client_options.timeout = options_.download_timeout;
  http::Client client(client_options);
  http::Request request;
  request.url = update.download_url;
  request.headers.emplace_back("Accept", "application/octet-stream");
  request.body_limit = options_.release_limit;
  request.error_for_status = false;
  std::string body;
  std::optional<std::uint64_t> total;
  // The client hands over the response head only with the finished transfer, so pieces are reported
  // without a total.
  auto response = client.get(request, [&](std::string_view chunk) -> Status {
    body.append(chunk);
    if (on_chunk) on_chunk(chunk.size(), total);
    return {};
  });
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return fail("Download request failed with status: {}", status_text(response->status, response->reason));
  }
  if (on_finish) on_finish();
  if (auto ok = minisign::verify_release(settings_.pubkey, update.signature, body, update.version); !ok) {
    return fail(ok.error());
  }
  return body;
}

Status Updater::download_and_install(const Update& update, const std::filesystem::path& target,
                                     const ProgressFn& on_chunk, const FinishFn& on_finish) const {
  auto release = download(update, on_chunk, on_finish);
  if (!release) return fail(release.error());
  return install_appimage(target, *release);
}

}  // namespace trovana::updater
