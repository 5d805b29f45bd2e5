#pragma once
// The external opener: hands URLs to the desktop's default application and shows files in the
// file manager. Also the page script that sends clicks on external links here instead of
// navigating the window away from the app.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/service.hpp"

namespace trovana::desktop {

// Starts, detached, the first launcher that can be started with `url` as its argument: xdg-open,
// gio open, gnome-open, kde-open. No scope check: this is for the program's own native code.
[[nodiscard]] Status open_url(std::string_view url);

// Programs a page may name in `open_url`'s `with`: browsers and mail clients, started with the
// URL as their only argument. Anything else is refused, so a page cannot run arbitrary programs.
[[nodiscard]] bool is_known_opener_program(std::string_view program);

// Shows the items in the desktop's file manager: org.freedesktop.FileManager1 ShowItems, else the
// portal's org.freedesktop.portal.OpenURI OpenDirectory for each item. Paths must exist.
[[nodiscard]] Status reveal_items(const std::vector<std::string>& paths);

// Takes over primary-button clicks on a[href] links with target _blank (or Ctrl/Shift held) to
// http:, https:, mailto: and tel: addresses that the page did not handle itself.
[[nodiscard]] std::string_view opener_page_script();

[[nodiscard]] shell::Service make_opener_service();

}  // namespace trovana::desktop
