// Revealing items over D-Bus, against a private session bus with a file manager played by the test.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/opener.hpp"
#include "support/fake_app.hpp"

namespace trovana::desktop {
namespace {

using trovana::testing::TempDir;

// A dbus-daemon of our own for the life of the test program; DBUS_SESSION_BUS_ADDRESS points at it.
// It activates no services, so nothing installed on the machine answers in place of the test.
class PrivateBus {
 public:
  PrivateBus() {
    std::ofstream(config_.path() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    std::string config_arg = "--config-file=" + (config_.path() / "bus.conf").string();
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    address_ = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  TempDir config_;
  pid_t pid_ = -1;
  std::string address_;
};

// Owns org.freedesktop.FileManager1 on its own connection and main loop in a thread, and keeps
// the URIs of every ShowItems call.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return state_ != State::Starting; });
  }
  ~FakeFileManager() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (loop_) g_main_loop_unref(loop_);
  }
  bool ready() const { return state_ == State::Ready; }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  enum class State { Starting, Ready, Failed };

  void serve(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer self) {
          GVariantIter* iter = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(as&s)", &iter, &startup);
          std::vector<std::string> uris;
          const gchar* uri = nullptr;
          while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
          g_variant_iter_free(iter);
          auto* me = static_cast<FakeFileManager*>(self);
          {
            std::lock_guard lock(me->mutex_);
            me->calls_.push_back(std::move(uris));
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    bool ok = conn && info &&
              g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                &vtable, this, nullptr, nullptr) > 0;
    if (ok) {
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = r != nullptr;
      if (r) g_variant_unref(r);
    }
    {
      std::lock_guard lock(mutex_);
      state_ = ok ? State::Ready : State::Failed;
    }
    cv_.notify_all();
    if (ok) g_main_loop_run(loop_);
    if (info) g_dbus_node_info_unref(info);
    if (conn) g_object_unref(conn);
    g_clear_error(&err);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::Starting;
  std::vector<std::vector<std::string>> calls_;
};

TEST(Reveal, FileManagerGetsTheItemsAsUris) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  TempDir dir;
  std::ofstream(dir.path() / "a file.txt") << "x";
  std::filesystem::create_directory(dir.path() / "sub");

  // Nobody serves the file manager or the portal: the error names both routes.
  auto none = reveal_items({(dir.path() / "a file.txt").string()});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("ShowItems: ")) << none.error();
  EXPECT_NE(none.error().find("; OpenDirectory: "), std::string::npos) << none.error();

  FakeFileManager fm(bus.address());
  ASSERT_TRUE(fm.ready());
  auto r = reveal_items({(dir.path() / "a file.txt").string(), (dir.path() / "sub" / ".." / "sub").string()});
  ASSERT_TRUE(r) << r.error();
  auto calls = fm.calls();
  ASSERT_EQ(calls.size(), 1u);
  std::string base = "file://" + dir.path().string();
  EXPECT_EQ(calls[0], (std::vector<std::string>{base + "/a%20file.txt", base + "/sub"}));
}

}  // namespace
}  // namespace trovana::desktop
