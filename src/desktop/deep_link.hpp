#pragma once
// Deep links: the link the program was started with (its only argument) kept for the page, and the
// registration of the program as the desktop's handler of its link schemes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/service.hpp"

namespace trovana::desktop {

// The desktop schemes of the deep-link settings ({"desktop": {"schemes": [...]}, ...}); nullopt
// when the settings have no desktop part.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> desktop_schemes(const json::Json& settings);

// The deep-link settings this program uses, read once by the program from its configuration.
struct DeepLinkSettings {
  std::vector<std::string> schemes;  // desktop schemes; none when the settings have no desktop part
};
[[nodiscard]] Result<DeepLinkSettings> parse_deep_link_settings(std::string_view text);

// The link when there is exactly one argument, it parses as a URL and its scheme is one of
// `schemes`; the URL in its normal written form.
[[nodiscard]] std::optional<std::string> pick_link(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& schemes);

struct HandlerEntry {
  std::filesystem::path applications_dir;  // <data home>/applications
  std::string file_name;                   // "<executable>-handler.desktop"
  std::string name;                        // Name=
  std::string exec;                        // Exec=, already quoted: "\"/path\" %u"
  std::string mime_type;                   // "x-scheme-handler/<scheme>"
};

// The Exec value for the program at `program_path`: the path in double quotes, then " %u", escaped
// so that the desktop reads back exactly that path (line breaks and tabs as key-file escapes).
// Fails for a path a desktop entry cannot hold: not UTF-8, or with other control characters.
[[nodiscard]] Result<std::string> exec_value(std::string_view program_path);

// The content of a newly written handler entry (seven lines).
[[nodiscard]] std::string new_entry_content(const HandlerEntry& e);

// The new content of an existing entry, or nullopt when it stays as it is (already complete, or it
// has no [Desktop Entry] group); a fresh entry when it holds more than one Exec line. Fails when
// the text cannot be read as a key file.
[[nodiscard]] Result<std::optional<std::string>> updated_entry_content(std::string_view existing,
                                                                       const HandlerEntry& e);

// Writes or updates the entry, then runs `update-desktop-database <dir>` and
// `xdg-mime default <file> <mime>` and waits for them. Their exit statuses are not examined.
[[nodiscard]] Status register_handler(const HandlerEntry& e);

// The handler entry of this program for `scheme` (data home from the environment, Exec from
// paths::own_program(), names from `config`).
[[nodiscard]] Result<HandlerEntry> handler_entry(std::string_view scheme, const config::AppConfig& config);

// The setup step's part: registers every desktop scheme in order; the first error ends it.
[[nodiscard]] Status register_desktop_schemes(const DeepLinkSettings& settings,
                                              const config::AppConfig& config);

[[nodiscard]] shell::Service make_deep_link_service(DeepLinkSettings settings);

}  // namespace trovana::desktop
