#pragma once
// Runs the tests that sFilter selects (disabled ones included) in a fresh
// process of this test program, where nothing has been loaded or drawn yet,
// and expects them to pass; their output goes to this one's.
//
//   TEST(X, DISABLED_InAFreshProcess) { ... }     // the checks
//   TEST(Y, Fresh) { ExpectPassInFreshProcess("X.*"); }
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

inline void ExpectPassInFreshProcess(const std::string& sFilter) {
  const std::string sArg = "--gtest_filter=" + sFilter;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const char* argv[] = {"test", "--gtest_also_run_disabled_tests", sArg.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "the tests in a fresh process failed (their output is above)";
}
