/*
 * Locates the WebKit library this process loaded, resolves its links, and lets appdir_start()
 * decide from the path's shape whether it lies in an AppDir. enter_own_appdir() then moves into
 * that AppDir and sets APPDIR and OWD.
 */
#include "desktop/appdir.hpp"

#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace trovana::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWebKitLibrary = "libwebkit2gtk-4.1.so.0";

// The path WebKit's library was loaded from, as the loader found it (through RUNPATH, possibly with
// "..": resolved by the caller).
std::optional<fs::path> loaded_webkit_library() {
  std::optional<fs::path> found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        // The name must end in "/" plus the library name, so a file whose name merely ends in the
        // same text does not match.
        if (name.size() <= kWebKitLibrary.size() || !name.ends_with(kWebKitLibrary) ||
            name[name.size() - kWebKitLibrary.size() - 1] != '/')
          return 0;
        *static_cast<std::optional<fs::path>*>(data) = fs::path(name);
        // A non-zero return stops the iteration at the first match.
        return 1;
      },
      &found);
  return found;
}

}  // namespace

std::optional<AppDirStart> appdir_start(const fs::path& webkit_library, const std::optional<fs::path>& cwd) {
  const fs::path lib_dir = webkit_library.parent_path();
  if (lib_dir.filename() != "lib" || lib_dir.parent_path().filename() != "usr") return std::nullopt;
  // For /opt/A/usr/lib/libwebkit2gtk-4.1.so.0, lib_dir is /opt/A/usr/lib and the AppDir is /opt/A.
  const fs::path appdir = lib_dir.parent_path().parent_path();
  // The system's own /usr/lib: its WebKit names its helpers by an absolute path.
  if (appdir == appdir.root_path()) return std::nullopt;
  if (cwd && *cwd == appdir) return std::nullopt;
  return AppDirStart{.working_dir = appdir,
                     .env = {{"APPDIR", appdir.string()}, {"OWD", cwd.value_or(appdir).string()}}};
}

Status enter_own_appdir() {
  const auto library = loaded_webkit_library();
  // With no such library loaded there is no AppDir to enter, which is not an error.
  if (!library) return {};
  std::error_code ec;
  const fs::path resolved = fs::canonical(*library, ec);
  if (ec) return fail("cannot resolve the path of {}: {}", library->string(), ec.message());
  std::optional<fs::path> cwd;
  if (auto here = fs::current_path(ec); !ec) cwd = fs::canonical(here, ec);
  // A failed current_path or canonical leaves ec set, so cwd stays unknown and OWD falls back to
  // the AppDir.
  if (ec) cwd.reset();
  const auto start = appdir_start(resolved, cwd);
  if (!start) return {};
  if (::chdir(start->working_dir.c_str()) != 0)
    return fail("cannot enter the AppDir {}: {}", start->working_dir.string(), std::strerror(errno));
  // Overwrite is on, so values inherited from the caller's environment are replaced.
  for (const auto& [name, value] : start->env) ::setenv(name.c_str(), value.c_str(), 1);
  return {};
}

}  // namespace trovana::desktop
