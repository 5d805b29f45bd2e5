#pragma once
// The update prompt: its language and its texts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trovana::updater {

enum class Language { English, German };
// Install: an AppImage run that can replace itself. DownloadPage: any other run. CannotInstall: an
// AppImage that lies where this user cannot replace it (a system folder): the download page instead.
enum class DialogKind { Install, DownloadPage, CannotInstall };

// Reads an environment variable; nothing when it is unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

[[nodiscard]] std::optional<std::string> process_env(const char* name);

// LC_ALL, then LC_MESSAGES, then LANG: unset, non-UTF-8 and empty values are skipped, the first
// other value decides. German when it begins with "de", English otherwise.
[[nodiscard]] Language dialog_language(const EnvReader& env);

struct DialogTexts {
  std::string title;
  std::string message;
  std::string yes_label;  // the first, affirmative button
  std::string no_label;
};

[[nodiscard]] DialogTexts dialog_texts(DialogKind kind, Language language, std::string_view version);

// The small window shown while an accepted update downloads.
struct ProgressTexts {
  std::string title;
  std::string message;
  std::string cancel_label;
  Language language = Language::English;
};

[[nodiscard]] ProgressTexts progress_texts(Language language, std::string_view version);

// "12.5 MB of 48.0 MB" ("12,5 MB von 48,0 MB"), or "12.5 MB" when the length is not known (MB:
// 10^6 bytes, one decimal).
[[nodiscard]] std::string progress_text(Language language, std::uint64_t received,
                                        std::optional<std::uint64_t> total);

}  // namespace trovana::updater
