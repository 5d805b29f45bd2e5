// The merge of an existing handler entry on any text: no crash, and an entry that is rewritten
// reads back as a key file whose [Desktop Entry] group has one Exec line with this program's
// value and lists the scheme's MIME type, so that the next start leaves it as it is.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/glib_ptr.hpp"
#include "desktop/deep_link.hpp"

namespace {
void check_written(const std::string& text, const trovana::desktop::HandlerEntry& e) {
  trovana::glib::KeyFilePtr kf(g_key_file_new());
  if (!g_key_file_load_from_data(kf.get(), text.data(), text.size(), G_KEY_FILE_KEEP_COMMENTS, nullptr))
    std::abort();
  gsize n = 0;
  gchar** keys = g_key_file_get_keys(kf.get(), "Desktop Entry", &n, nullptr);
  if (!keys) std::abort();
  std::size_t execs = 0;
  for (gsize i = 0; i < n; ++i) execs += std::string_view(keys[i]) == "Exec";
  g_strfreev(keys);
  if (execs != 1) std::abort();
  gchar* exec = g_key_file_get_value(kf.get(), "Desktop Entry", "Exec", nullptr);
  const bool same_exec = exec && e.exec == exec;
  g_free(exec);
  if (!same_exec) std::abort();
  gchar* mime = g_key_file_get_value(kf.get(), "Desktop Entry", "MimeType", nullptr);
  bool listed = false;
  for (std::string_view rest = mime ? mime : ""; !listed;) {
    auto semi = rest.find(';');
    listed = rest.substr(0, semi) == e.mime_type;
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  g_free(mime);
  if (!listed) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trovana::desktop;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The program path comes from APPIMAGE or /proc: the first line of the input stands for it.
  auto nl = text.find('\n');
  std::string_view program = nl == std::string_view::npos ? std::string_view{} : text.substr(0, nl);
  std::string_view existing = nl == std::string_view::npos ? text : text.substr(nl + 1);
  auto exec = exec_value(program.empty() ? std::string_view("/opt/Trovana Global.AppImage") : program);
  if (!exec) return 0;
  HandlerEntry e{"/nonexistent", "trovana-global-handler.desktop", "Trovana Global", *exec,
                 "x-scheme-handler/trovana-global"};

  auto updated = updated_entry_content(existing, e);
  if (!updated || !*updated) return 0;
  check_written(**updated, e);
  // What was written is complete: merging it again changes nothing.
  auto again = updated_entry_content(**updated, e);
  if (!again || *again) std::abort();
  return 0;
}
