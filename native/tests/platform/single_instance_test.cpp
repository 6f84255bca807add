#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.h"

using namespace std::chrono_literals;
using kelo::platform::acquire_single_instance;

TEST(SingleInstance, SecondLaunchHandsOverAndFirstIsTold) {
  kelo::testing::TempDir dir;
  std::atomic<int> shown{0};
  auto first = acquire_single_instance(dir.path(), "app", [&] { ++shown; });
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_NE(first->primary, nullptr);
  EXPECT_FALSE(first->handed_over);
  struct stat info {};
  ASSERT_EQ(stat((dir / "app.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u) << "only the user may talk to it";

  for (int i = 0; i < 2; ++i) {
    auto second = acquire_single_instance(dir.path(), "app", [] { FAIL() << "not the primary"; });
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(second->handed_over);
    EXPECT_EQ(second->primary, nullptr);
  }
  for (int i = 0; i < 200 && shown.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shown.load(), 2);

  first->primary.reset();  // the first instance ends: the next launch becomes the primary
  auto next = acquire_single_instance(dir.path(), "app", [] {});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_NE(next->primary, nullptr);
}

TEST(SingleInstance, LockHolderThatNeverListensIsReportedNotWaitedForever) {
  kelo::testing::TempDir dir;
  // Hold the lock as a hung instance would, without a socket.
  int fd = ::open((dir / "app.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // flock locks belong to the open file description; a second open in this process conflicts too.
  auto second = acquire_single_instance(dir.path(), "app", [] {}, 200ms);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().rfind("Could not reach the running instance: ", 0), 0u) << second.error();
  ::close(fd);
}
