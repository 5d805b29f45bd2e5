// The web inspector: what the build flag compiles in decides whether a page may open it.
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "shell/host.hpp"
#include "support/fake_app.hpp"

namespace trovana::shell {
namespace {

const Service& webview() {
  static const std::vector<Service> services = core_services();
  for (const auto& s : services)
    if (s.name == "webview") return s;
  throw std::logic_error("no webview service");
}

TEST(Devtools, ReleaseBuildsRefuseTheInspector) {
  config::AppConfig release = config::app_config();
  release.release_build = true;
  testing::FakeApp app(release);
  auto answer = testing::call(app, webview(), "internal_toggle_devtools", Json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "the web inspector is not available in release builds");
}

TEST(Devtools, TheCommandRunsOnTheMainLoop) {
  // It touches the web view. That a test build opens and closes the inspector with it is shown on
  // the real program (shell_e2e: DevtoolsCommandOpensAndClosesTheInspector).
  EXPECT_TRUE(webview().main_thread_commands.contains("internal_toggle_devtools"));
}

}  // namespace
}  // namespace trovana::shell
