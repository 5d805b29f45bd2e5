/*
 * Finds per-user locations: the home directory from HOME or else the password database, XDG
 * directories from their variable when it is absolute or else a folder under home, and the
 * program's own file.
 */
#include "common/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/fs.hpp"

namespace trovana::paths {

namespace {

Result<std::filesystem::path> home() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir);
  }
  return fail("cannot find the home directory");
}

Result<std::filesystem::path> xdg(const char* var, const char* fallback) {
  // Only a value starting with '/' counts. With XDG_DATA_HOME unset or relative and HOME=/home/u,
  // data_home() gives /home/u/.local/share.
  if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
  auto h = home();
  if (!h) return h;
  return *h / fallback;
}

}  // namespace

Result<OwnProgram> own_program() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
    return OwnProgram{appimage, true};
  }
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return fail("/proc/self/exe: {}", fs::os_error(errno));
  // readlink adds no terminating NUL, so the byte count n bounds the copy.
  return OwnProgram{std::string(buf, static_cast<std::size_t>(n)), false};
}

Result<std::filesystem::path> data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
Result<std::filesystem::path> cache_home() { return xdg("XDG_CACHE_HOME", ".cache"); }

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  auto d = data_home();
  if (!d) return d;
  return *d / identifier;
}

}  // namespace trovana::paths
