#include "updater/texts.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "common/text.hpp"

namespace trovana::updater {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Language dialog_language(const EnvReader& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = env(name);
    if (!value || value->empty() || !text::is_valid_utf8(*value)) continue;
    return value->starts_with("de") ? Language::German : Language::English;
  }
  return Language::English;
}

DialogTexts dialog_texts(DialogKind kind, Language language, std::string_view version) {
  const bool de = language == Language::German;
  if (kind == DialogKind::Install) {
    return de ? DialogTexts{"Update verfügbar",
                            fmt::format("Trovana {} ist verfügbar. Jetzt installieren und neu starten?",
                                        version),
                            "Installieren", "Später"}
              : DialogTexts{"Update available",
                            fmt::format("Trovana {} is available. Install now and restart?", version),
                            "Install", "Later"};
  }
  return de ? DialogTexts{"Neue Version",
                          fmt::format("Trovana {} ist verfügbar. Download-Seite öffnen?", version), "Öffnen",
                          "Später"}
            : DialogTexts{"New version",
                          fmt::format("Trovana {} is available. Open the download page?", version), "Open",
                          "Later"};
}

}  // namespace trovana::updater
