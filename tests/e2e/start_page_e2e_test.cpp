// The start page's report of what it shows, and the clean-root checks' reading of it
// (scripts/lib/start_page.py), in the real program: a complete page passes both ways, and a page
// left with only its header fails with a line naming what is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/fs.hpp"
#include "e2e/harness.hpp"
#include "e2e/start_ready.hpp"

namespace trovana::e2e {
namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

std::filesystem::path checker() {
  const char* source = std::getenv("TROVANA_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "scripts" / "lib" / "start_page.py";
}

// Runs the checker with ARGS (shell words, already quoted) and, when given, STDIN_FILE as input.
Outcome run_checker(const std::string& args, const std::filesystem::path& stdin_file = {}) {
  std::string command = "python3 '" + checker().string() + "' " + args;
  if (!stdin_file.empty()) command += " < '" + stdin_file.string() + "'";
  Outcome out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.output.append(buf, n);
  int status = ::pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The checker's own reading of the page, run in the page; the answer is judged by the checker.
Outcome check_page(Program& p, const std::filesystem::path& dir) {
  auto script = run_checker("script");
  EXPECT_EQ(script.status, 0) << script.output;
  auto report = p.eval(script.output);
  EXPECT_TRUE(report) << report.error();
  if (!report) return {};
  auto file = dir / "report.json";
  std::ofstream(file) << report->dump();
  return run_checker("check -", file);
}

int count_reports(const std::string& log) {
  int n = 0;
  for (std::size_t at = 0; (at = log.find("][webview][INFO] start page shown: ", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(StartPageCheck, CompletePagePassesAndHeaderOnlyPageFailsNamingWhatIsMissing) {
  auto p = start_ready();
  ASSERT_TRUE(p);
  auto dir = make_temp_dir("trovana-start-page");
  auto log = p->app_data_dir() / "logs" / "Trovana Global.log";

  // The page's own report, in the program's log file, as a release build's check reads it.
  auto from_log = run_checker("log '" + log.string() + "' --timeout 30");
  EXPECT_EQ(from_log.status, 0) << from_log.output;
  EXPECT_EQ(from_log.output.rfind("start page: view collection, navigation on collection, ", 0), 0u) << from_log.output;
  EXPECT_EQ(count_reports(fs::read_file(log).value_or("")), 1);

  // The page itself, as a test build's check reads it through the control socket.
  auto live = check_page(*p, dir);
  EXPECT_EQ(live.status, 0) << live.output;

  // What the start page looks like when its features do not mount: the header and the search box.
  auto broken = p->eval(R"(
    for (const id of ["collection-grid", "collection-stats", "collection-filters"])
      document.getElementById(id).replaceChildren();
    for (const a of document.querySelectorAll("[aria-current]")) a.removeAttribute("aria-current");
    return true;)");
  ASSERT_TRUE(broken) << broken.error();

  auto header_only = check_page(*p, dir);
  EXPECT_EQ(header_only.status, 1) << header_only.output;
  for (const char* phrase : {"start page incomplete", "navigation not highlighted", "cards: 0 of ", "totals: 0 of 3",
                             "filter chips: 0 of ", "All not pressed"}) {
    EXPECT_NE(header_only.output.find(phrase), std::string::npos) << phrase << " in: " << header_only.output;
  }

  // The page's own report of the same page (its report module, run again) fails the log check too.
  auto again = p->eval(R"(
    const main = document.querySelector("script[type=module][src]").src;
    const name = (await (await fetch(main)).text()).match(/\.\/report-[A-Za-z0-9_-]+\.js/);
    if (!name) throw new Error("the page's main module imports no report module");
    const module = await import(new URL(name[0], main).href);
    return await module.reportStartPage([]);)");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, Json(true));
  for (int i = 0; i < 100 && count_reports(fs::read_file(log).value_or("")) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto from_log_broken = run_checker("log '" + log.string() + "' --timeout 5");
  EXPECT_EQ(from_log_broken.status, 1) << from_log_broken.output;
  EXPECT_NE(from_log_broken.output.find("cards: 0 of "), std::string::npos) << from_log_broken.output;
  EXPECT_NE(from_log_broken.output.find("navigation not highlighted"), std::string::npos) << from_log_broken.output;

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trovana::e2e
