// Command keys, glob patterns, URLs and paths from pages are arbitrary text: no crash, no hang, and
// the results keep their invariants (a granted key is in the table; a normalised path is stable).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/acl/acl.hpp"
#include "shell/services/path.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trovana;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Two fields split at the first NUL: a pattern (or window label) and a text.
  std::size_t nul = input.find('\0');
  std::string_view first = input.substr(0, nul);
  std::string_view second = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  // Grants: whatever the key, a grant means the key is listed, and only for local pages.
  for (std::string_view key : {input, first}) {
    bool granted = acl::is_granted(key, second, acl::Origin::Local);
    auto keys = acl::granted_commands();
    check(granted == false || std::binary_search(keys.begin(), keys.end(), key));
    check(!acl::is_granted(key, second, acl::Origin::Remote));
    acl::CallContext ctx{.expected_key = "k",
                         .given_key = "k",
                         .command_key = key,
                         .window_label = "main",
                         .origin = acl::Origin::Local,
                         .has_service = [](std::string_view) { return true; },
                         .has_command = [](std::string_view, std::string_view) { return true; }};
    auto r = acl::check_call(ctx);
    check((r.verdict == acl::Verdict::Allowed) == acl::is_granted(key, "main", acl::Origin::Local));
    if (r.verdict == acl::Verdict::Allowed)
      check(std::string(key) == "plugin:" + r.service + "|" + r.command);
  }
  (void)acl::glob_match(first, second);
  check(acl::glob_match(std::string(first.size(), '?'), first));
  if (acl::opener_url_allowed(input))
    check(input.starts_with("http://") || input.starts_with("https://") || input.starts_with("mailto:") ||
          input.starts_with("tel:"));

  // Paths: normalising is stable and never leaves empty, "." or (when absolute) ".." components.
  namespace path = shell::services::path;
  std::string n = path::normalize(input);
  check(!n.empty() && path::normalize(n) == n);
  check(path::is_absolute(n) == path::is_absolute(input));
  check(n == "/" || n == "." ||
        (n.find("//") == std::string::npos && n.back() != '/' && n.find("/./") == std::string::npos &&
         !n.starts_with("./")));
  // ".." survives only at the start of a relative path.
  bool past_parents = path::is_absolute(n);
  for (std::size_t pos = 0; pos <= n.size();) {
    std::size_t end = std::min(n.find('/', pos), n.size());
    std::string_view part = std::string_view(n).substr(pos, end - pos);
    if (part == "..")
      check(!past_parents);
    else if (!part.empty())
      past_parents = true;
    pos = end + 1;
  }
  std::string resolved = path::resolve({std::string(first), std::string(second)}, "/cwd");
  check(path::is_absolute(resolved) && path::normalize(resolved) == resolved);
  if (auto b = path::basename(input)) check(b->find('/') == std::string::npos && !b->empty());
  if (auto d = path::dirname(input)) check(!d->empty());
  if (auto e = path::extname(input)) check(!e->empty() && e->find('.') == std::string::npos);
  for (const auto& [name, value] : path::parse_user_dirs(input, "/home/u")) check(path::is_absolute(value));
  return 0;
}
