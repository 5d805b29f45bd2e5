/*
 * Picks the update prompt's language from the locale environment and builds the localized texts
 * for the prompt, the download progress window and its byte counter. Each text builder takes the
 * language chosen by dialog_language and the version string to insert, and nothing is cached.
 */
#include "updater/texts.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "common/text.hpp"

namespace trovana::updater {

// Copies the value, so the result stays valid if the environment changes later.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Language dialog_language(const EnvReader& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = env(name);
    if (!value || value->empty() || !text::is_valid_utf8(*value)) continue;
    // The first usable variable decides even when it names neither language: LC_ALL=C yields
    // English without looking at LANG, and "de_AT.UTF-8" yields German.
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
  if (kind == DialogKind::CannotInstall) {
    return de ? DialogTexts{"Neue Version",
                            fmt::format("Trovana {} ist verfügbar. Diese Kopie kann sich an ihrem Speicherort "
                                        "nicht selbst aktualisieren. Download-Seite öffnen?",
                                        version),
                            "Öffnen", "Später"}
              : DialogTexts{"New version",
                            fmt::format("Trovana {} is available. This copy cannot update itself where it is "
                                        "stored. Open the download page?",
                                        version),
                            "Open", "Later"};
  }
  // DownloadPage falls through to this plain download-page prompt.
  return de ? DialogTexts{"Neue Version",
                          fmt::format("Trovana {} ist verfügbar. Download-Seite öffnen?", version), "Öffnen",
                          "Später"}
            : DialogTexts{"New version",
                          fmt::format("Trovana {} is available. Open the download page?", version), "Open",
                          "Later"};
}

ProgressTexts progress_texts(Language language, std::string_view version) {
  if (language == Language::German) {
    return {"Update wird geladen", fmt::format("Trovana {} wird heruntergeladen …", version), "Abbrechen",
            language};
  }
  return {"Downloading update", fmt::format("Downloading Trovana {} …", version), "Cancel", language};
}

namespace {

std::string megabytes(Language language, std::uint64_t bytes) {
  // Tenths of a megabyte, rounded to the nearest, in integers: no floating-point surprises.
  const std::uint64_t tenths = (bytes + 50'000) / 100'000;
  return fmt::format("{}{}{} MB", tenths / 10, language == Language::German ? ',' : '.', tenths % 10);
}

}  // namespace

std::string progress_text(Language language, std::uint64_t received, std::optional<std::uint64_t> total) {
  // Without a known total, only the received amount is shown.
  if (!total) return megabytes(language, received);
  return fmt::format("{} {} {}", megabytes(language, received), language == Language::German ? "von" : "of",
                     megabytes(language, *total));
}

}  // namespace trovana::updater
