// Every test binary links this file: a test still running after its time
// limit ends the binary with the test's name, so a deadlock fails the run
// instead of hanging it. The limit is generous (minutes): it guards against
// hangs, it does not measure speed.
//
// VELMOR_TEST_TIME_LIMIT_SECONDS sets the limit (0 turns it off, e.g. under
// a debugger). An alarm rather than a watchdog thread: the binary's thread
// count stays what the tests see.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

constexpr unsigned kDefaultLimitSeconds = 300;

// Written before each test, read by the signal handler: plain bytes only.
char g_message[512];
std::size_t g_message_size = 0;

unsigned limit_seconds() {
  const char* text = std::getenv("VELMOR_TEST_TIME_LIMIT_SECONDS");
  if (text == nullptr || *text == '\0') return kDefaultLimitSeconds;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  return *end == '\0' ? static_cast<unsigned>(value) : kDefaultLimitSeconds;
}

extern "C" void on_time_limit(int) {
  // Only async-signal-safe calls here.
  (void)!::write(STDERR_FILENO, g_message, g_message_size);
  ::_exit(124);
}

class TimeLimit final : public ::testing::EmptyTestEventListener {
 public:
  explicit TimeLimit(unsigned seconds) : seconds_(seconds) {}

  void OnTestProgramStart(const ::testing::UnitTest&) override {
    struct sigaction action {};
    action.sa_handler = on_time_limit;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
  }

  void OnTestStart(const ::testing::TestInfo& test) override {
    const int n = std::snprintf(g_message, sizeof g_message, "\n%s.%s did not finish within %u s: stopped as hung\n",
                                test.test_suite_name(), test.name(), seconds_);
    g_message_size = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof g_message - 1);
    ::alarm(seconds_);
  }

  void OnTestEnd(const ::testing::TestInfo&) override { ::alarm(0); }

 private:
  unsigned seconds_;
};

// Registered before main runs the tests (gtest_main's main only adds its own
// printer): the listener list owns the object.
const bool registered = [] {
  if (const unsigned seconds = limit_seconds(); seconds != 0) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TimeLimit(seconds));
  }
  return true;
}();

}  // namespace
