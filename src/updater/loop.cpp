/*
 * Runs the update check that the loop repeats. A pass asks `check` for a newer build, picks the
 * dialog from what is known about the AppImage, asks the user, and then either installs and
 * restarts or opens the download page. `run_pass` turns any exception into an error. `run_loop`
 * waits `first_wait` once, then runs passes forever, sleeping `period` after each one and only
 * logging a failed pass.
 */
#include "updater/loop.hpp"

#include <exception>

#include "common/log.hpp"

namespace trovana::updater {

namespace {

bool ask_user(const LoopDeps& deps, const DialogTexts& texts) {
  try {
    auto answer = deps.ask(texts);
    return answer && *answer;
  } catch (...) {
    return false;  // a box that could not be shown is a "Later"
  }
}

// A pass counts as success when there is no newer build or the user declines; only failures of
// check, install or open_url are errors.
Status pass(const LoopDeps& deps) {
  auto checked = deps.check();
  if (!checked) return fail(checked.error());
  if (!*checked) return {};
  const Update& update = **checked;

  const Language language = dialog_language(deps.env);
  // Any APPIMAGE value, even an empty one, leads to the install prompt; without it only the
  // download page can be offered.
  DialogKind kind = deps.appimage ? DialogKind::Install : DialogKind::DownloadPage;
  // An empty APPIMAGE names no place to check; the install then reports what is missing.
  if (kind == DialogKind::Install && !deps.appimage->empty() && deps.can_replace) {
    if (auto ok = deps.can_replace(*deps.appimage); !ok) {
      log::info(kLoopTarget, "this AppImage cannot replace itself ({}); offering the download page", ok.error());
      kind = DialogKind::CannotInstall;
    }
  }
  if (!ask_user(deps, dialog_texts(kind, language, update.version))) return {};

  if (kind == DialogKind::Install) {
    if (auto ok = deps.install(update); !ok) return ok;
    log::info(kLoopTarget, "updated to {}, restarting", update.version);
    // The return below is reached only when `restart` comes back, which `LoopDeps` allows for
    // tests.
    deps.restart();
    return {};
  }
  return deps.open_url(deps.download_page);
}

}  // namespace

Status run_pass(const LoopDeps& deps) {
  try {
    return pass(deps);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

void run_loop(const LoopDeps& deps) {
  deps.sleep(deps.first_wait);
  for (;;) {
    if (auto ok = run_pass(deps); !ok) log::warn(kLoopTarget, "update check failed: {}", ok.error());
    deps.sleep(deps.period);
  }
}

}  // namespace trovana::updater
