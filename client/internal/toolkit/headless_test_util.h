// Window tests need a Wayland compositor. Each suite that opens windows has
// one plain test that runs this test binary again, filtered to that suite,
// inside the headless compositor of scripts/with-wayland; the suite's own
// tests skip outside a compositor.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quarn::toolkit::testing {

// Leaves the compositor's screen as DIR/`name`.png for a person to look at,
// when QUARN_UI_SCREENSHOTS names a folder DIR; does nothing otherwise.
inline void Screenshot(const std::string& name) {
  const char* dir = std::getenv("QUARN_UI_SCREENSHOTS");
  if (dir == nullptr) return;
  const std::string command = std::string("grim '") + dir + "/" + name + ".png'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

struct HeadlessRun {
  // The gtest filter of the suite, e.g. "WindowLoopTest.*".
  std::string Filter;
  // How many of its tests must pass; none may skip.
  int Passed = 0;
  // In a network namespace of its own with loopback only (for runs that
  // send mDNS queries).
  bool OwnNetwork = false;
};

// The longest a run may take, below CTest's limit of 600 s.
inline constexpr int kHeadlessRunSeconds = 540;

// Runs `run` inside the headless compositor; skips when there is none here.
// Mesa and SDL's Wayland driver keep allocations past SDL_Quit, some in
// modules already unloaded that LeakSanitizer cannot name: leak checking is
// off in the compositor run.
inline void RunInHeadlessCompositor(const HeadlessRun& run) {
  if (std::getenv("WAYLAND_DISPLAY") != nullptr) GTEST_SKIP() << "already inside a compositor";
  if (std::system("command -v sway >/dev/null 2>&1") != 0) GTEST_SKIP() << "sway is not installed";
  if (run.OwnNetwork && std::system("unshare -n true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no network namespace can be made here";
  }
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string inner = std::string(QUARN_SOURCE_DIR) + "/scripts/with-wayland " + self +
                            " \"--gtest_filter=" + run.Filter + "\"";
  // A run that hangs is stopped, compositor and all, before CTest's own
  // limit, so that its output so far names the test that hung.
  const std::string command =
      std::string("ASAN_OPTIONS=detect_leaks=0 timeout -k 10 ") +
      std::to_string(kHeadlessRunSeconds) + " " +
      (run.OwnNetwork ? "unshare -n sh -c 'ip link set lo up && exec " + inner + "'"
                      : "sh -c '" + inner + "'") +
      " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (output.find("with-wayland: sway did not start") != std::string::npos) {
    GTEST_SKIP() << "no compositor could start here:\n" << output;
  }
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << (WEXITSTATUS(status) == 124
              ? "stopped after " + std::to_string(kHeadlessRunSeconds) + " s; its output so far:\n"
              : std::string())
      << output;
  EXPECT_THAT(output, ::testing::HasSubstr("[  PASSED  ] " + std::to_string(run.Passed) + " test"))
      << output;
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("[  SKIPPED ]"))) << output;
}

}  // namespace quarn::toolkit::testing
