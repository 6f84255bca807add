// Later launches reaching the running instance: before start-up is done, during the run, after the
// loop ended.
#include "app/second_launch.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_shell.h"

using kelo::app::SecondLaunchRelay;
using kelo::platform::FakeShell;
using kelo::platform::WindowSpec;

namespace {
WindowSpec hidden_main() {
  WindowSpec spec;
  spec.label = "main";
  spec.visible = false;
  return spec;
}
}  // namespace

TEST(SecondLaunch, ALaunchDuringStartUpIsServedOnceStartUpIsDone) {
  FakeShell shell;
  SecondLaunchRelay relay;
  // The relay has not been given a shell yet, so it has to remember this launch until serve().
  relay.arrived();  // no windows yet
  ASSERT_TRUE(shell.create_window(hidden_main()).ok());
  // Hidden and minimized at once, so serving has to undo both as well as ask for focus.
  shell.minimize_window("main");
  relay.serve(shell);
  EXPECT_TRUE(shell.window("main").visible);
  EXPECT_FALSE(shell.window("main").minimized);
  EXPECT_EQ(shell.window("main").focus_requests, 1);
  // Served once only.
  shell.drain_ui();
  EXPECT_EQ(shell.window("main").focus_requests, 1);
}

TEST(SecondLaunch, LaterLaunchesGoThroughTheUiQueueAndStopWithTheLoop) {
  FakeShell shell;
  SecondLaunchRelay relay;
  ASSERT_TRUE(shell.create_window(hidden_main()).ok());
  relay.serve(shell);
  EXPECT_FALSE(shell.window("main").visible) << "nothing was pending";
  relay.arrived();
  EXPECT_FALSE(shell.window("main").visible) << "shown on the UI thread, not the caller's";
  EXPECT_EQ(shell.drain_ui(), 1);
  EXPECT_TRUE(shell.window("main").visible);
  // Hidden again so that a showing after stop() would be noticed. Neither a new launch nor another
  // serve() may queue work from then on.
  shell.hide_window("main");
  relay.stop();
  relay.arrived();
  relay.serve(shell);
  EXPECT_EQ(shell.drain_ui(), 0);
  EXPECT_FALSE(shell.window("main").visible);
}

TEST(FakeShellLoop, WorkPostedAfterTheLoopEndedNeverRuns) {
  FakeShell shell;
  int ran = 0;
  // The inner post is made while the loop runs, so its work is done before run() returns. The
  // later post finds the loop ended and is dropped, even when the queue is drained by hand.
  shell.run([&] { shell.post_to_ui([&] { ++ran; }); });
  EXPECT_EQ(ran, 1);
  shell.post_to_ui([&] { ++ran; });
  EXPECT_EQ(shell.drain_ui(), 0);
  EXPECT_EQ(ran, 1);
}
