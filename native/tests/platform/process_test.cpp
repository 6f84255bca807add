/*
 * Starts real child processes and checks what they receive, how their end is reported and whether
 * they die together with Kelo. Most tests describe a scripted fake child, spawn it, read its
 * output and then wait for it. The waiting matters beyond the single test, because the last one
 * expects this process to have no children left. Tests that follow orphaned processes first make
 * this process a subreaper, so that the orphans become its own to reap. The network tests open
 * loopback sockets and ask whether a port answers and which process listens on it.
 */
#include "platform/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "platform/net.h"
#include "support/child_helpers.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace kelo;
using kelo::testing::drain;
using kelo::testing::fake_child;
using kelo::testing::read_line;

namespace {

// Reads the output to its end before waiting; in the other order, a child that fills the pipe
// would block on writing while this side blocks on its exit. A failed spawn is recorded and gives
// an empty string, because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::string run_to_end(platform::ProcessSpec spec) {
  auto child = platform::spawn_process(spec);
  EXPECT_TRUE(child.ok()) << child.error();
  if (!child) return {};
  auto out = child->take_stdout();
  std::string text = drain(*out);
  EXPECT_TRUE(child->wait().ok());
  return text;
}

}  // namespace

// The arguments would change if a shell or a joined command line came between: `$(touch x)` would
// be run, `two words` split and the empty one lost. The empty argument still has its own line in
// the expected text, `arg: ` with nothing after it.
TEST(Process, ArgumentVectorReachesTheChildUnchanged) {
  const std::vector<std::string> args = {"--print-args", "two words",  "",     "$(touch x)",
                                         "quote\"d",     "semi;colon", "ünï ✓"};
  std::string expected;
  for (const auto& arg : args) expected += "arg: " + arg + "\n";
  EXPECT_EQ(run_to_end(fake_child(args)), expected);
}

TEST(Process, WorkingFolderAndEnvironment) {
  kelo::testing::TempDir dir;
  ::setenv("KELO_TEST_REMOVED", "present", 1);
  ::setenv("KELO_TEST_KEPT", "kept", 1);
  auto spec = fake_child({"--print-cwd", "--print-env", "KELO_TEST_SET", "--print-env",
                          "KELO_TEST_REMOVED", "--print-env", "KELO_TEST_KEPT"});
  spec.working_dir = dir.path();
  // A string sets the variable, `nullopt` removes an inherited one, and a variable not named here,
  // such as KELO_TEST_KEPT, passes through. The value contains `=` to show that only the first one
  // separates name from value.
  spec.env = {{"KELO_TEST_SET", "value=with=equals"}, {"KELO_TEST_REMOVED", std::nullopt}};
  // The child's folder is compared in canonical form, since the temporary path may lead through a
  // symbolic link.
  EXPECT_EQ(run_to_end(spec), "cwd: " + std::filesystem::canonical(dir.path()).string() +
                                  "\nKELO_TEST_SET=value=with=equals\nKELO_TEST_REMOVED=<unset>\n"
                                  "KELO_TEST_KEPT=kept\n");
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
  // A descriptor opened without close-on-exec, as a library might do.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // Below 3 it would have taken the place of a standard stream, and the child's list could not
  // show the leak.
  ASSERT_GE(leaky, 3);
  int sockets[2];
  // Created without SOCK_CLOEXEC, so both ends would survive an exec unless the spawn closes them.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  EXPECT_EQ(run_to_end(fake_child({"--print-fds"})), "fds: 0 1 2\n");
  ::close(leaky);
  ::close(sockets[0]);
  ::close(sockets[1]);
}

TEST(Process, ExitStatusTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"--exit", "0"}, "exit code: 0"},
      {{"--exit", "3"}, "exit code: 3"},
      {{"--exit", "255"}, "exit code: 255"},
      {{"--signal", "9"}, "signal: 9 (SIGKILL)"},
      {{"--signal", "15"}, "signal: 15 (SIGTERM)"},
      {{"--signal", "11"}, "signal: 11 (SIGSEGV)"},
  };
  // Both output streams are discarded, so there is nothing to drain before the wait.
  for (const auto& c : cases) {
    auto spec = fake_child(c.args);
    spec.stdout_mode = platform::StdioMode::Null;
    spec.stderr_mode = platform::StdioMode::Null;
    auto child = platform::spawn_process(spec);
    ASSERT_TRUE(child.ok()) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    std::string text = platform::describe_exit_status(*status);
    // Whether a core is written depends on the machine's limits.
    if (auto at = text.find(" (core dumped)"); at != std::string::npos) text.erase(at);
    EXPECT_EQ(text, c.text);
  }
  // A status built by hand checks the core dump suffix without depending on the machine.
  EXPECT_EQ(platform::describe_exit_status(platform::ExitStatus::killed_by(6, true)),
            "signal: 6 (SIGABRT) (core dumped)");
}

// A missing program and a missing working folder give the same text, ENOENT being error 2. The
// second spec starts afresh from the fake child, so the folder is the only thing wrong with it.
TEST(Process, SpawnFailureGivesTheSystemText) {
  platform::ProcessSpec spec;
  spec.program = "/nonexistent/kelo-program";
  auto child = platform::spawn_process(spec);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");

  kelo::testing::TempDir dir;
  spec = fake_child({});
  spec.working_dir = dir / "missing";
  child = platform::spawn_process(spec);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(Process, PollKillAndWait) {
  auto child = platform::spawn_process(fake_child({"--sleep", "60000"}));
  ASSERT_TRUE(child.ok());
  auto running = child->try_wait();
  ASSERT_TRUE(running.ok());
  // Two layers: the outer result says that the poll worked, the empty optional inside it that the
  // child is still running.
  EXPECT_FALSE(running->has_value());
  EXPECT_TRUE(child->kill().ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  // Once reaped, the status stays readable and a kill reports the missing process.
  auto again = child->try_wait();
  ASSERT_TRUE(again.ok() && again->has_value());
  // After reaping, the system may give the pid to another process, so the kill has to fail instead
  // of sending a signal to that number.
  EXPECT_FALSE(child->kill().ok());
}

TEST(Process, ClosingTheGroupKillsTheChildAndWhatItStarted) {
  // Has to come before the child dies: the orphaned grandchild then passes to this process, which
  // can reap it and see the signal that ended it.
  kelo::testing::become_subreaper();
  auto child = platform::spawn_process(fake_child({"--spawn-grandchild", "--sleep", "60000"}));
  ASSERT_TRUE(child.ok());
  auto out = child->take_stdout();
  // Waiting for this line also makes sure that the grandchild exists before the group is closed.
  const std::string line = read_line(*out);
  ASSERT_EQ(line.rfind("grandchild ", 0), 0u) << line;
  // Skips the 11 characters of `grandchild ` to reach the pid.
  const pid_t grandchild = std::stoi(line.substr(11));

  platform::KillOnCloseGroup group;
  ASSERT_TRUE(group.assign(*child).ok());
  group.close();
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(kelo::testing::reaped_by_sigkill_within(grandchild, std::chrono::seconds(5)));
}

// The refusal must leave the child usable: it still runs to its end and can be waited for.
TEST(Process, GroupRefusesAChildOutsideItsOwnGroup) {
  auto spec = fake_child({});
  spec.kill_with_kelo = false;
  auto child = platform::spawn_process(spec);
  ASSERT_TRUE(child.ok());
  platform::KillOnCloseGroup group;
  EXPECT_FALSE(group.assign(*child).ok());
  EXPECT_TRUE(child->wait().ok());
}

// Field 6 (session) and 5 (process group) of /proc/<pid>/stat; the name in field 2 may hold blanks.
std::pair<long, long> session_and_group(std::uint32_t pid) {
  const std::string stat = kelo::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  char state = 0;
  long parent = 0, group = 0, session = 0;
  rest >> state >> parent >> group >> session;
  return {session, group};
}

TEST(Process, ChildOfItsOwnSessionLeavesKelosGroups) {
  auto spec = fake_child({"--sleep", "60000"});
  spec.kill_with_kelo = false;
  spec.new_session = true;
  auto child = platform::spawn_process(spec);
  ASSERT_TRUE(child.ok()) << child.error();
  const auto [session, group] = session_and_group(child->id());
  // The leader of a new session has its own pid as both session and group id.
  EXPECT_EQ(session, static_cast<long>(child->id()));
  EXPECT_EQ(group, static_cast<long>(child->id()));
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
  ASSERT_TRUE(child->kill().ok());
  EXPECT_TRUE(child->wait().ok());

  // Only this flag changes, so the refusal comes from combining it with `new_session`.
  spec.kill_with_kelo = true;
  auto refused = platform::spawn_process(spec);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "A child of its own session cannot be killed with Kelo");
}

TEST(Process, ChildDiesWithinASecondWhenKeloIsKilled) {
  kelo::testing::become_subreaper();
  // The harness plays Kelo's part: it spawns the fake child and prints its pid, and can then be
  // killed without ending the test.
  platform::ProcessSpec harness;
  harness.program = std::filesystem::path(KELO_TEST_SUPPORT_DIR) / "kelo_spawn_harness";
  harness.args = {kelo::testing::fake_child_path().string(), "--sleep", "60000"};
  auto parent = platform::spawn_process(harness);
  ASSERT_TRUE(parent.ok()) << parent.error();
  auto out = parent->take_stdout();
  const std::string line = read_line(*out);
  ASSERT_EQ(line.rfind("child ", 0), 0u) << line;
  const pid_t child = std::stoi(line.substr(6));

  ::kill(static_cast<pid_t>(parent->id()), SIGKILL);
  ASSERT_TRUE(parent->wait().ok());
  // The child was told to sleep for a minute, so an end by SIGKILL within a second can only come
  // from its parent's death.
  EXPECT_TRUE(kelo::testing::reaped_by_sigkill_within(child, std::chrono::seconds(1)));
}

// Each thread expects just its own text, for example `t3` and a newline from thread 3, so output
// mixed up between simultaneous spawns would lower the count.
TEST(Process, SpawnsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (run_to_end(fake_child({"--out", "t" + std::to_string(i)})) ==
          "t" + std::to_string(i) + "\n") {
        ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST(Net, ReservedPortIsFreeAndProbeSeesAListener) {
  auto listener = platform::LoopbackListener::bind_any_port();
  ASSERT_TRUE(listener.ok()) << listener.error();
  auto port = listener->local_port();
  ASSERT_TRUE(port.ok());
  EXPECT_NE(*port, 0);
  // Nobody accepts the connection; the kernel completes it in the listener's queue, which is
  // enough for the probe.
  EXPECT_TRUE(platform::probe_loopback_port(*port, std::chrono::milliseconds(500)).ok());
  listener->close();
  auto refused = platform::probe_loopback_port(*port, std::chrono::milliseconds(500));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Connection refused (os error 111)");
}

// The listener of a loopback port, told by its socket inode: this process's own, another process's,
// or none. Only addresses that take a connection to 127.0.0.1 count.
TEST(Net, PortListenerIsToldByItsOwner) {
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  auto own = platform::LoopbackListener::bind_any_port();
  ASSERT_TRUE(own.ok()) << own.error();
  const std::uint16_t port = *own->local_port();
  EXPECT_EQ(platform::loopback_port_listener(port, self), platform::PortListener::Process);
  // The same listener asked about with a different pid: the port is taken, but not by that
  // process.
  EXPECT_EQ(platform::loopback_port_listener(port, 1), platform::PortListener::Other);

  // Listeners of another process on the same kind of port: the fake child serving HTTP (started
  // again on a fresh port when it ends first: it could not bind the one picked).
  std::uint16_t other_port = 0;
  auto other = kelo::testing::start_on_free_port(
      [&](std::uint16_t port) -> std::optional<platform::ChildProcess> {
        // Kept outside the callback because each attempt may get another port; the last one tried
        // belongs to the child that is returned.
        other_port = port;
        auto child = platform::spawn_process(kelo::testing::fake_listener(port));
        if (!child) throw std::runtime_error(child.error());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls until the child itself is seen listening. A child that ends first gives `nullopt`,
        // which asks for another attempt, while a failed spawn throws. After the deadline the
        // child is returned anyway, and the check below fails.
        while (platform::loopback_port_listener(port, child->id()) !=
                   platform::PortListener::Process &&
               std::chrono::steady_clock::now() < deadline) {
          if (auto ended = child->try_wait(); ended && ended->has_value()) return std::nullopt;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::move(*child);
      });
  ASSERT_TRUE(other.has_value()) << "every port picked for the fake child was taken";
  EXPECT_EQ(platform::loopback_port_listener(other_port, other->id()),
            platform::PortListener::Process);
  EXPECT_EQ(platform::loopback_port_listener(other_port, self), platform::PortListener::Other);
  (void)other->kill();
  (void)other->wait();

  // IPv6 forms: the v4-mapped loopback takes 127.0.0.1, ::1 does not.
  struct Case {
    const char* address;
    platform::PortListener seen_by_self;
  } cases[] = {{"::ffff:127.0.0.1", platform::PortListener::Process},
               {"::1", platform::PortListener::None}};
  for (const auto& c : cases) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The zeroed port lets the system choose a free one, which `getsockname` then reads back in
    // network byte order.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    ASSERT_EQ(::inet_pton(AF_INET6, c.address, &address.sin6_addr), 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << c.address;
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(platform::loopback_port_listener(ntohs(address.sin6_port), self), c.seen_by_self)
        << c.address;
    ::close(fd);
  }

  own->close();
  EXPECT_EQ(platform::loopback_port_listener(port, self), platform::PortListener::None);
}

// A detached program belongs to nobody here: no child of the test remains to be reaped, it outlives
// the spawn, and a program that cannot start fails with the system's text.
TEST(Process, DetachedProgramsAreNotChildren) {
  kelo::testing::TempDir dir;
  const auto marker = dir / "pid";
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  // The pid is written to a temporary file and then renamed, so the marker never exists half
  // written. `exec` puts `sleep` in the shell's own process, so the recorded pid stays the right
  // one.
  spec.args = {"-c", "echo $$ > '" + marker.string() + ".tmp' && mv '" + marker.string() +
                         ".tmp' '" + marker.string() + "'; exec sleep 30"};
  ASSERT_TRUE(platform::spawn_detached(spec).ok());
  // Minus one with ECHILD means no children at all; a child still running would give 0 and an
  // ended one its pid.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left to reap";
  EXPECT_EQ(errno, ECHILD);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t pid = std::stoi(kelo::testing::read_file(marker));
  EXPECT_NE(::getsid(pid), ::getsid(0)) << "a session of its own";
  // False means still running after 50 milliseconds. This wait also works for a process that is
  // not a child, which `waitpid` cannot do.
  EXPECT_FALSE(platform::wait_for_process_exit(static_cast<std::uint32_t>(pid),
                                               std::chrono::milliseconds(50)));
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(
      platform::wait_for_process_exit(static_cast<std::uint32_t>(pid), std::chrono::seconds(20)));

  spec.program = dir / "missing";
  auto failed = platform::spawn_detached(spec);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}
