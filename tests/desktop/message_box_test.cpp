// The modal question box on a real display (run under Xvfb with the end-to-end tests).
#include "desktop/message_box.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/fake_app.hpp"
#include "support/x11_input.hpp"

namespace trovana::desktop {
namespace {

using namespace std::chrono_literals;

class MessageBoxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  void SetUp() override {
    if (gdk_display_get_default() == nullptr) GTEST_SKIP() << "no display";
    // The box is shown from the main loop, as the shell does it.
    app.on_main = [](std::function<void()> fn) {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            (*f)();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>(std::move(fn)),
          [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    };
  }

  // Runs the main loop until `done` or a time-out.
  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  static GtkWidget* find_box(const char* title) {
    GList* tops = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = tops; l; l = l->next) {
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
          g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0) {
        found = GTK_WIDGET(l->data);
      }
    }
    g_list_free(tops);
    return found;
  }

  static std::vector<GtkWidget*> buttons_of(GtkWidget* box) {
    std::vector<GtkWidget*> out;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(box));
    G_GNUC_END_IGNORE_DEPRECATIONS
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* l = children; l; l = l->next) {
      if (GTK_IS_BUTTON(l->data)) out.push_back(GTK_WIDGET(l->data));
    }
    g_list_free(children);
    return out;
  }

  // A failed check must not leave a box open: the asking thread (and the test) would wait forever.
  struct CloseLeftovers {
    ~CloseLeftovers() {
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        if (GTK_IS_MESSAGE_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_NONE);
      }
      g_list_free(tops);
    }
  };

  trovana::testing::FakeApp app;
};

const MessageBox kBox{"Update available", "Trovana 1.59.0 is available. Install now and restart?", "Install",
                      "Later"};

TEST_F(MessageBoxTest, ShowsAnInformationBoxWithTwoButtonsAndAnswersYesOnlyForTheFirst) {
  struct Case {
    const char* name;
    std::function<void(GtkWidget* box, const std::vector<GtkWidget*>& buttons)> act;
    bool expected;
  } cases[] = {
      {"first button", [](GtkWidget*, const auto& b) { gtk_button_clicked(GTK_BUTTON(b[0])); }, true},
      {"second button", [](GtkWidget*, const auto& b) { gtk_button_clicked(GTK_BUTTON(b[1])); }, false},
      {"box closed", [](GtkWidget* box, const auto&) { gtk_window_close(GTK_WINDOW(box)); }, false},
      // What the Escape key binding of a dialog emits.
      {"Escape", [](GtkWidget* box, const auto&) { g_signal_emit_by_name(box, "close"); }, false},
  };
  for (const auto& c : cases) {
    auto answer = std::async(std::launch::async, [this] { return ask(app, kBox); });
    CloseLeftovers guard;
    GtkWidget* box = nullptr;
    ASSERT_TRUE(pump_until([&] { return (box = find_box("Update available")) != nullptr; })) << c.name;

    GtkMessageType type;
    gchar* text = nullptr;
    g_object_get(box, "message-type", &type, "text", &text, nullptr);
    EXPECT_EQ(type, GTK_MESSAGE_INFO);
    EXPECT_STREQ(text, "Trovana 1.59.0 is available. Install now and restart?");
    g_free(text);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(box)), nullptr) << "attached to a window";
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(box)));
    const auto buttons = buttons_of(box);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(buttons[0])), "Install");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(buttons[1])), "Later");

    EXPECT_NE(answer.wait_for(100ms), std::future_status::ready) << "answered before the user did";
    c.act(box, buttons);
    ASSERT_TRUE(pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; })) << c.name;
    auto r = answer.get();
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.name;
    EXPECT_TRUE(pump_until([&] { return find_box("Update available") == nullptr; }))
        << "box left open: " << c.name;
  }
}

TEST_F(MessageBoxTest, UmlautsReachTheBoxUnchanged) {
  const MessageBox de{"Update verfügbar", "Trovana 1.59.0 ist verfügbar. Jetzt installieren und neu starten?",
                      "Installieren", "Später"};
  auto answer = std::async(std::launch::async, [&] { return ask(app, de); });
  CloseLeftovers guard;
  GtkWidget* box = nullptr;
  ASSERT_TRUE(pump_until([&] { return (box = find_box("Update verfügbar")) != nullptr; }));
  const auto buttons = buttons_of(box);
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(buttons[1])), "Später");
  gtk_button_clicked(GTK_BUTTON(buttons[1]));
  ASSERT_TRUE(pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; }));
  auto r = answer.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// Pointer clicks through the X server, as a user gives them: the buttons share the bottom row of
// the box, the first on the left.
TEST_F(MessageBoxTest, RealClicksOnEachButton) {
  updater::test::XDisplay x;
  ASSERT_TRUE(x.ok());
  for (int button : {0, 1}) {
    auto answer = std::async(std::launch::async, [this] { return ask(app, kBox); });
    CloseLeftovers guard;
    GtkWidget* box = nullptr;
    ASSERT_TRUE(pump_until([&] { return (box = find_box("Update available")) != nullptr; }));
    std::optional<updater::test::WindowBox> w;
    ASSERT_TRUE(pump_until([&] { return (w = x.find("Update available")).has_value(); }));
    pump_until([] { return false; }, 300ms);  // let it draw
    const auto buttons = buttons_of(box);
    ASSERT_EQ(buttons.size(), 2u);
    GtkAllocation a;
    gtk_widget_get_allocation(buttons[static_cast<std::size_t>(button)], &a);
    int bx = 0, by = 0;
    gtk_widget_translate_coordinates(buttons[static_cast<std::size_t>(button)], box, a.width / 2,
                                     a.height / 2, &bx, &by);
    // Where the end-to-end tests click: the middle of the left or right half, 20 pixels above the bottom.
    const int click_x = w->x + (button == 0 ? w->width / 4 : 3 * w->width / 4);
    const int click_y = w->y + w->height - 20;
    EXPECT_NEAR(w->x + bx, click_x, a.width / 2) << "button " << button << " is not where the tests click";
    EXPECT_NEAR(w->y + by, click_y, a.height / 2) << "button " << button << " is not where the tests click";
    x.click(click_x, click_y);
    ASSERT_TRUE(pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; })) << button;
    auto r = answer.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, button == 0);
  }
}

TEST_F(MessageBoxTest, FailsWhenTheMainLoopNeverShowsIt) {
  app.on_main = [](std::function<void()>) {};  // the loop has ended: the function is dropped
  auto r = ask(app, kBox);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the message box could not be shown");
}

}  // namespace
}  // namespace trovana::desktop
