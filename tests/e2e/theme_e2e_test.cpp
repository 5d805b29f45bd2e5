// window|theme reads the desktop's appearance setting through the settings portal on the session
// bus. A private bus and a small portal stand-in in this process play the desktop.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "e2e/harness.hpp"

namespace trovana::e2e {
namespace {

// Runs the program under test against a private D-Bus session with a settings portal in this
// process, and checks that plugin:window|theme reports the colour scheme the portal answers.
// PrivateBus starts a dbus-daemon and reads the bus address it prints through a pipe. FakePortal
// then claims the portal name on that bus and answers calls from its own thread. The test thread
// sets the portal's atomic fields before each invoke, and the portal thread reads them while
// answering. Locals are destroyed in reverse order, so the program stops first, then the portal's
// loop quits and its thread joins, and the daemon is killed last.
constexpr const char* kPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  </interface>
</node>)";

// A dbus-daemon of its own, ended (by its process id) with the test.
class PrivateBus {
 public:
  PrivateBus() {
    int fds[2];
    // If the pipe cannot be made, address_ stays empty, which the test reports as the daemon not
    // starting.
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string arg = "--print-address=" + std::to_string(fds[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", arg.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[512];
    std::string line;
    ssize_t n;
    // The parent closes its copy of the write end first, so read returns 0 once the child exits; a
    // failed exec (_exit(127)) ends the loop with an empty line.
    while (line.find('\n') == std::string::npos && (n = ::read(fds[0], buf, sizeof buf)) > 0)
      line.append(buf, n);
    ::close(fds[0]);
    // Without a newline, find gives npos and substr keeps the whole text read.
    address_ = line.substr(0, line.find('\n'));
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The settings portal, answering from its own thread and main context.
class FakePortal {
 public:
  std::atomic<std::uint32_t> scheme{0};
  std::atomic<bool> read_one{true};  // older portals have only Read
  std::atomic<int> calls{0};

  explicit FakePortal(const std::string& address) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    // Capturing ready by reference holds only because the constructor blocks in started.get()
    // until set_value, and the thread never touches ready after that.
    thread_ = std::thread([this, address, &ready] {
      GMainContext* ctx = g_main_context_new();
      // Pushing the new context as thread default makes the connection dispatch its method calls
      // to this thread's loop rather than the test thread's.
      g_main_context_push_thread_default(ctx);
      loop_ = g_main_loop_new(ctx, FALSE);
      GError* error = nullptr;
      // MESSAGE_BUS_CONNECTION makes the connection register with the bus, which it needs before
      // it can request a name.
      GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      bool ok = bus != nullptr;
      if (ok) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                GDBusMethodInvocation* inv, gpointer data) {
              auto* self = static_cast<FakePortal*>(data);
              ++self->calls;
              GVariant* value = g_variant_new_uint32(self->scheme.load());
              if (g_strcmp0(method, "ReadOne") == 0) {
                // With read_one false, ReadOne fails with UnknownMethod, so the program can get an
                // answer only by falling back to Read.
                if (!self->read_one) {
                  g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                             "no ReadOne");
                  return;
                }
                g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
              } else {
                // Read answers the value wrapped in one more variant.
                g_dbus_method_invocation_return_value(inv,
                                                      g_variant_new("(v)", g_variant_new_variant(value)));
              }
            },
            nullptr,
            nullptr,
            {}};
        ok = g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                               &vtable, this, nullptr, nullptr) > 0;
        g_dbus_node_info_unref(info);
        // Flag 4 is the D-Bus DO_NOT_QUEUE flag; only that the call got a reply is checked, not
        // which reply code came back.
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        ok = ok && r != nullptr;
        if (r) g_variant_unref(r);
      }
      if (error) g_error_free(error);
      // The loop runs only after setup succeeded; otherwise the thread frees what it made and
      // ends, so the destructor's join returns.
      ready.set_value(ok);
      if (ok) g_main_loop_run(loop_);
      if (bus) g_object_unref(bus);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    });
    ok_ = started.get();
  }
  ~FakePortal() {
    // Quit is called only when ok_, since only then does the thread run the loop.
    if (ok_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool ok_ = false;
};

TEST(ThemeE2E, FollowsTheDesktopAppearanceSetting) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakePortal portal(bus.address());
  ASSERT_TRUE(portal.ok());
  auto p = Program::start({.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE((*p)->wait_ready());
  struct Case {
    std::uint32_t scheme;
    bool read_one;
    std::string expected;
  };
  // Scheme 1 should give dark, while 2 and 0 give light; the read_one false cases repeat 1 and 2
  // through Read's extra variant layer.
  const Case cases[] = {
      {1, true, "dark"}, {2, true, "light"}, {0, true, "light"}, {1, false, "dark"}, {2, false, "light"},
  };
  for (const auto& c : cases) {
    portal.scheme = c.scheme;
    portal.read_one = c.read_one;
    // Comparing the counter with the value before each invoke shows that every invoke made a fresh
    // call to the portal.
    int before = portal.calls;
    auto r = (*p)->invoke("plugin:window|theme");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["value"], c.expected)
        << "color-scheme " << c.scheme << (c.read_one ? " (ReadOne)" : " (Read)");
    EXPECT_GT(portal.calls.load(), before) << "the portal was not asked";
  }
}

}  // namespace
}  // namespace trovana::e2e
