#pragma once
// The update prompt: its language and its texts.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trovana::updater {

enum class Language { English, German };
enum class DialogKind { Install, DownloadPage };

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

}  // namespace trovana::updater
