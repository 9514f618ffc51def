// The loop-thread check as debug builds have it, whatever the build type of the tests:
// this file is compiled without NDEBUG.
#include "platform/threadcheck.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/simpleeventloop.h"

#ifdef NDEBUG
#error "threadcheck_test.cpp must be compiled without NDEBUG"
#endif

namespace quillet::platform {
namespace {

TEST(ThreadCheckDeathTest, ACallOffTheLoopThreadIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SimpleEventLoop loop;
  QUILLET_ASSERT_LOOP_THREAD(loop);  // the thread that made it
  EXPECT_DEATH(
      {
        std::thread other([&] { QUILLET_ASSERT_LOOP_THREAD(loop); });
        other.join();
      },
      "called off the loop thread of loop");
}

}  // namespace
}  // namespace quillet::platform
