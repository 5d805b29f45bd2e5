#pragma once
// The `path` service: path arithmetic for pages and the user's standard directories. Pure C++,
// POSIX paths only ('/' separates components).
//
// Commands (arguments are a JSON object; every answer is a string unless noted):
//   basename {path, ext?}    last component, trailing '/' ignored; `ext` ("png" or ".png") is removed
//                            from its end when the name is longer than it. "/" and "" have none.
//   dirname {path}           everything before the last component: "/a/b" -> "/a", "a" -> ".",
//                            "/a" -> "/", "/" -> "/".
//   extname {path}           extension of the last component without its dot: "a.tar.gz" -> "gz".
//                            A name without one (".bashrc", "notes", "a.") is an error.
//   is_absolute {path}       bool.
//   join {paths: [..]}       the parts joined with '/' and normalised; empty parts are skipped.
//   normalize {path}         lexical clean-up: repeated '/' and "." removed, ".." folded into its
//                            parent ("/.." stays "/"), no trailing '/'; "" -> ".".
//   resolve {paths: [..]}    an absolute path: the parts from the last absolute one on (or the
//                            current directory in front), joined and normalised.
//   resolve_directory {directory, path?}
//                            absolute path of a standard directory, with the relative `path` (if
//                            given) appended and normalised. `directory` is one of
//                              home, desktop, document, download, picture, video, audio, template,
//                              public     (user-dirs.dirs in the config directory; the variables
//                                          XDG_<NAME>_DIR win; unset or "$HOME" means not set up,
//                                          except desktop, which falls back to ~/Desktop)
//                              data, localData (XDG_DATA_HOME or ~/.local/share), config
//                              (XDG_CONFIG_HOME or ~/.config), cache (XDG_CACHE_HOME or ~/.cache),
//                              runtime (XDG_RUNTIME_DIR), temp (TMPDIR or /tmp),
//                              resource (the directory of the running program),
//                              appData, appLocalData (the application data directory), appConfig,
//                              appCache (config/cache joined with the application identifier),
//                              appLog (the "logs" directory in the application data directory).
//                            Only absolute values of the variables count.
// Wrong or missing arguments give one-line errors naming the command and the field.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/service.hpp"

namespace trovana::shell::services {

namespace path {

[[nodiscard]] Result<std::string> basename(std::string_view p,
                                           std::optional<std::string_view> ext = std::nullopt);
[[nodiscard]] Result<std::string> dirname(std::string_view p);
[[nodiscard]] Result<std::string> extname(std::string_view p);
[[nodiscard]] bool is_absolute(std::string_view p);
[[nodiscard]] std::string normalize(std::string_view p);
[[nodiscard]] std::string join(const std::vector<std::string>& parts);
[[nodiscard]] std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);

// What resolving a standard directory looks at; the service fills it from the process.
struct DirectoryEnv {
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  std::string home_fallback;                   // the account's home when HOME is unset
  Result<std::filesystem::path> app_data_dir;  // as the shell reports it
  std::string identifier;                      // application identifier
  std::filesystem::path executable_dir;        // where the running program lies
};
[[nodiscard]] Result<std::string> resolve_directory(std::string_view directory, const DirectoryEnv& env);

// The values of a user-dirs.dirs file ("XDG_DESKTOP_DIR" -> absolute path), `home` put in for
// "$HOME". Lines that are not of the form NAME="$HOME/..." or NAME="/..." are skipped.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_user_dirs(std::string_view text,
                                                                               std::string_view home);

}  // namespace path

[[nodiscard]] Service make_path_service();

}  // namespace trovana::shell::services
