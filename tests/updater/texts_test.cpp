/*
 * Checks the user-facing texts. dialog_language picks English or German from an injected
 * EnvReader, dialog_texts and progress_texts place the version into fixed phrases, and
 * progress_text formats byte counts as megabytes. process_env is the reader over the real process
 * environment, and it tells an empty variable from an unset one.
 */
#include "updater/texts.hpp"

#include <gtest/gtest.h>

#include <map>

namespace trovana::updater {
namespace {

TEST(DialogLanguage, FirstNonEmptyUtf8VariableDecides) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    Language expected;
  } cases[] = {
      {"LANG German", {{"LANG", "de_DE.UTF-8"}}, Language::German},
      {"LC_MESSAGES decides over LANG",
       {{"LC_ALL", ""}, {"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "de_DE.UTF-8"}},
       Language::English},
      {"LC_ALL C", {{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, Language::English},
      {"upper case DE", {{"LANG", "DE_de"}}, Language::English},
      {"single d", {{"LANG", "d"}}, Language::English},
      {"nothing set", {}, Language::English},
      {"LC_ALL German over English", {{"LC_ALL", "de_AT.UTF-8"}, {"LANG", "en_GB.UTF-8"}}, Language::German},
      {"LC_MESSAGES German", {{"LC_MESSAGES", "de"}, {"LANG", "en_US.UTF-8"}}, Language::German},
      {"bare de", {{"LANG", "de"}}, Language::German},
      {"dexyz still begins with de", {{"LANG", "dexyz"}}, Language::German},
      {"all empty", {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}}, Language::English},
      {"non-UTF-8 skipped", {{"LC_ALL", "\xff\xfe"}, {"LANG", "de_DE.UTF-8"}}, Language::German},
      {"non-UTF-8 beginning with de skipped",
       {{"LC_ALL", "de\xff"}, {"LANG", "en_US.UTF-8"}},
       Language::English},
      {"POSIX", {{"LC_MESSAGES", "POSIX"}, {"LANG", "de_DE.UTF-8"}}, Language::English},
      {"other variables ignored", {{"LANGUAGE", "de"}, {"LC_CTYPE", "de_DE.UTF-8"}}, Language::English},
  };
  // The cases show the rules: LC_ALL, then LC_MESSAGES, then LANG is consulted, and the first that
  // is set, non-empty and valid UTF-8 decides. German is chosen only when that value begins with
  // lower-case de, so C, POSIX, DE_de and a lone d give English. A value that is not UTF-8 is
  // skipped even when it begins with de.
  for (const auto& c : cases) {
    // Serves the case's table as the environment: a missing name yields nullopt like an unset
    // variable, and an empty entry stays an empty string.
    const EnvReader env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(dialog_language(env), c.expected) << c.name;
  }
}

TEST(DialogTexts, BothDialogsInBothLanguages) {
  struct Case {
    DialogKind kind;
    Language language;
    DialogTexts expected;
  } cases[] = {
      {DialogKind::Install,
       Language::English,
       {"Update available", "Trovana 1.59.0-rc.1 is available. Install now and restart?", "Install",
        "Later"}},
      {DialogKind::Install,
       Language::German,
       {"Update verfügbar", "Trovana 1.59.0-rc.1 ist verfügbar. Jetzt installieren und neu starten?",
        "Installieren", "Später"}},
      {DialogKind::DownloadPage,
       Language::English,
       {"New version", "Trovana 1.59.0-rc.1 is available. Open the download page?", "Open", "Later"}},
      {DialogKind::DownloadPage,
       Language::German,
       {"Neue Version", "Trovana 1.59.0-rc.1 ist verfügbar. Download-Seite öffnen?", "Öffnen", "Später"}},
      {DialogKind::CannotInstall,
       Language::English,
       {"New version",
        "Trovana 1.59.0-rc.1 is available. This copy cannot update itself where it is stored. Open the download "
        "page?",
        "Open", "Later"}},
      {DialogKind::CannotInstall,
       Language::German,
       {"Neue Version",
        "Trovana 1.59.0-rc.1 ist verfügbar. Diese Kopie kann sich an ihrem Speicherort nicht selbst "
        "aktualisieren. Download-Seite öffnen?",
        "Öffnen", "Später"}},
  };
  for (const auto& c : cases) {
    // Every case passes the same version, so each expected message contains it.
    const DialogTexts t = dialog_texts(c.kind, c.language, "1.59.0-rc.1");
    EXPECT_EQ(t.title, c.expected.title);
    EXPECT_EQ(t.message, c.expected.message);
    EXPECT_EQ(t.yes_label, c.expected.yes_label);
    EXPECT_EQ(t.no_label, c.expected.no_label);
  }
}

// Rounded to the nearest tenth of a megabyte (10^6 bytes) with integers, so 0.05 MB rounds up and
// 500 MB shows exactly; German uses a decimal comma and "von".
TEST(ProgressText, MegabytesWithOneDecimalInBothLanguages) {
  struct Case {
    Language language;
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    const char* expected;
  } cases[] = {
      {Language::English, 0, 5'000'000, "0.0 MB of 5.0 MB"},
      {Language::English, 49'999, std::nullopt, "0.0 MB"},
      {Language::English, 50'000, std::nullopt, "0.1 MB"},
      {Language::English, 12'345'678, 500'000'000, "12.3 MB of 500.0 MB"},
      {Language::English, 999'950'000, 1'000'000'000, "1000.0 MB of 1000.0 MB"},
      {Language::German, 12'351'000, 48'000'000, "12,4 MB von 48,0 MB"},
      {Language::German, 7'000'000, std::nullopt, "7,0 MB"},
  };
  // Worked numbers: 12,351,000 bytes is 123.51 tenths, rounded to 124 and shown as 12,4;
  // 999,950,000 is 9,999.5 tenths, rounded up to 10,000 and shown as 1000.0; 49,999 bytes stays
  // 0.0.
  for (const auto& c : cases) {
    EXPECT_EQ(progress_text(c.language, c.received, c.total), c.expected) << c.received;
  }
  // The version goes into the message, which ends with an ellipsis character.
  const ProgressTexts en = progress_texts(Language::English, "1.59.0");
  const ProgressTexts de = progress_texts(Language::German, "1.59.0");
  EXPECT_EQ(en.message, "Downloading Trovana 1.59.0 …");
  EXPECT_EQ(en.cancel_label, "Cancel");
  EXPECT_EQ(de.message, "Trovana 1.59.0 wird heruntergeladen …");
  EXPECT_EQ(de.cancel_label, "Abbrechen");
}

// Uses a variable name of its own so the rest of the environment is left as it was.
TEST(DialogLanguage, ProcessEnvironmentReader) {
  ::setenv("TROVANA_TEST_EMPTY_VAR", "", 1);
  // A variable set to empty comes back as an empty string and not as nullopt.
  EXPECT_EQ(process_env("TROVANA_TEST_EMPTY_VAR"), std::optional<std::string>(""));
  ::unsetenv("TROVANA_TEST_EMPTY_VAR");
  EXPECT_EQ(process_env("TROVANA_TEST_EMPTY_VAR"), std::nullopt);
}

}  // namespace
}  // namespace trovana::updater
