#include "internal/base/process.h"

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testkit/temp_dir.h"

namespace quarn::base {
namespace {

// Waits (on real time: the program runs on its own) for a file to be written
// completely, marked by a final line "end".
std::string awaitReport(const std::filesystem::path& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().ends_with("end\n")) return text.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

TEST(StartDetachedTest, TheProgramLeadsItsOwnSessionAndIsNoChildOfOurs) {
  testkit::TempDir dir;
  const auto report = dir.Path() / "report";
  // The shell's process ID, its session ID, its standard input and error.
  const std::string script =
      "{ echo $$; cut -d' ' -f6 /proc/$$/stat; readlink /proc/$$/fd/0 "
      "/proc/$$/fd/2; echo end; } > '" +
      report.string() + "'";
  ASSERT_TRUE(StartDetached({"/bin/sh", "-c", script}));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  std::istringstream lines(awaitReport(report));
  std::string pid, sid, in, err;
  lines >> pid >> sid >> in >> err;
  EXPECT_EQ(pid, sid);
  EXPECT_NE(sid, std::to_string(::getsid(0)));
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
}

TEST(StartDetachedTest, AnExecFailureComesBack) {
  auto st = StartDetached({"/nonexistent/program"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "fork/exec /nonexistent/program: no such file or directory");
  EXPECT_FALSE(StartDetached({}));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace quarn::base
