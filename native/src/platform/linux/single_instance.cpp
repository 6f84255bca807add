// Single instance on Linux: flock on a lock file decides who is first (no race between two
// launches); the first listens on a Unix socket beside it, and a later launch connects and asks it
// to show itself. Only connections from the same user are obeyed.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "util/named_thread.h"
#include "util/os_error.h"
#include "util/unique_fd.h"

namespace kelo::platform {
namespace fs = std::filesystem;
namespace {

// Lets one process per lock file run as the primary and turns later launches into a request to it.
// acquire_single_instance tries the lock: the winner binds the socket and starts a thread running
// serve(), while a loser sends this text through hand_over(). PrimaryInstance keeps the lock, the
// socket and the thread together, and destroying it ends the role. A pipe wakes the thread for
// shutdown, because it otherwise sleeps in poll without a time limit.
constexpr char kShowRequest[] = "show\n";

// The path must fit with its terminating null: where sun_path has 108 bytes, 107 characters pass
// and 108 are refused. Cutting it short would name a different socket.
util::Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    return util::fail("Socket path is too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

class PrimaryInstance final : public SingleInstance {
 public:
  PrimaryInstance(util::UniqueFd lock, util::UniqueFd listener, fs::path socket_path,
                  util::NamedThread thread, util::UniqueFd wake_write)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        socket_path_(std::move(socket_path)),
        thread_(std::move(thread)),
        wake_write_(std::move(wake_write)) {}

  // The stop request alone does not end a blocked poll, so a byte is written to the pipe as well.
  // The join comes before the members close their descriptors, since the thread uses the listener
  // by number. The socket file is removed while lock_ is still held, so it cannot be one that a
  // successor has just created.
  ~PrimaryInstance() override {
    thread_.request_stop();
    char byte = 0;
    (void)!::write(wake_write_.get(), &byte, 1);
    (void)thread_.join();
    std::error_code ec;
    fs::remove(socket_path_, ec);
  }

 private:
  // Declared first and so destroyed last: the role becomes free after everything else is closed.
  util::UniqueFd lock_;
  util::UniqueFd listener_;
  fs::path socket_path_;
  util::NamedThread thread_;
  util::UniqueFd wake_write_;
};

// Handles one client at a time on the listener thread and calls on_second_instance there. While
// that callback runs, further launches wait in the socket's queue.
void serve(int listener, int wake_read, const std::function<void()>& on_second_instance,
           std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake_read, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event counts, including the hang-up when the write end is closed, so the thread ends
    // even if no byte was written.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    util::UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) continue;
    // The kernel supplies the peer's user id, so the client cannot choose it. A failed lookup is
    // treated like a foreign user.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::getuid()) {
      continue;
    }
    // A short wait: a launch that connects but never writes must not block later ones.
    pollfd readable{client.get(), POLLIN, 0};
    // After 2000 ms without data the client is closed and the loop continues.
    if (::poll(&readable, 1, 2000) <= 0) continue;
    // At most 15 bytes are read, so the zeroed buffer stays null-terminated for the comparison.
    // The first 5 bytes must match the request; a shorter read such as "sho" is ignored.
    char buffer[16] = {};
    ssize_t n = ::read(client.get(), buffer, sizeof buffer - 1);
    if (n > 0 && std::strncmp(buffer, kShowRequest, sizeof kShowRequest - 1) == 0) {
      on_second_instance();
    }
  }
}

// Success means the request was written to the socket, not that the first instance has acted on
// it. One attempt is made even with a timeout of zero; with 100 ms and pauses of 25 ms there are
// at most four.
util::Status hand_over(const fs::path& socket_path, std::chrono::milliseconds timeout) {
  auto address = socket_address(socket_path);
  if (!address) return util::fail(address.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last_error = "timed out";
  // The first instance may hold the lock but not listen yet: retry until the deadline.
  do {
    // Each attempt uses a new socket, and the failed one closes at the end of the round.
    util::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0) return util::fail(util::last_os_error_text());
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address.value()),
                  sizeof(sockaddr_un)) == 0) {
      if (::write(client.get(), kShowRequest, sizeof kShowRequest - 1) ==
          static_cast<ssize_t>(sizeof kShowRequest - 1)) {
        return {};
      }
    }
    last_error = util::last_os_error_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  } while (std::chrono::steady_clock::now() < deadline);
  return util::fail("Could not reach the running instance: " + last_error);
}

}  // namespace

// A null primary with a true flag tells the caller that the running instance has been asked and
// this launch can end. For the winner, the callback may run on the listener thread before this
// function has returned.
util::Result<SingleInstanceOutcome> acquire_single_instance(
    const fs::path& folder, const std::string& name, std::function<void()> on_second_instance,
    std::chrono::milliseconds connect_timeout) {
  std::error_code ec;
  // The error is not checked here; a missing folder shows up when the lock file is opened.
  fs::create_directories(folder, ec);
  const fs::path lock_path = folder / (name + ".lock");
  const fs::path socket_path = folder / (name + ".sock");

  // The file is left in place for good: if it were deleted, two launches could lock different
  // files under the same name. O_CLOEXEC keeps a started program from inheriting the descriptor
  // and holding the lock after this process ends.
  util::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0)
    return util::fail("Failed to open the instance lock: " + util::last_os_error_text());
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another process holds the lock; other errors say nothing about a running
    // instance and are reported.
    if (errno != EWOULDBLOCK) {
      return util::fail("Failed to take the instance lock: " + util::last_os_error_text());
    }
    auto handed = hand_over(socket_path, connect_timeout);
    if (!handed) return util::fail(handed.error());
    return SingleInstanceOutcome{nullptr, true};
  }

  auto address = socket_address(socket_path);
  if (!address) return util::fail(address.error());
  fs::remove(socket_path, ec);  // left by an instance that died; we hold the lock now
  util::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0)
    return util::fail("Failed to create the instance socket: " + util::last_os_error_text());
  // bind creates the socket file with permissions taken from the umask, so 0077 limits it to the
  // owner from the first moment. The old mask belongs to the whole process and is restored
  // straight after.
  mode_t old_mask = ::umask(0077);
  int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.value()),
                     sizeof(sockaddr_un));
  ::umask(old_mask);
  if (bound != 0 || ::listen(listener.get(), 8) != 0) {
    return util::fail("Failed to listen on the instance socket: " + util::last_os_error_text());
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return util::fail(util::last_os_error_text());
  util::UniqueFd wake_read(wake[0]), wake_write(wake[1]);
  // The thread gets the plain number because the owner moves into PrimaryInstance below; moving it
  // leaves the descriptor open under the same number.
  const int listen_fd = listener.get();
  // The thread's function owns the read end of the pipe, while the write end goes to
  // PrimaryInstance for its destructor.
  auto thread = util::spawn_named_thread(
      "kelo-single-instance",
      [listen_fd, wake_read = std::make_shared<util::UniqueFd>(std::move(wake_read)),
       callback = std::move(on_second_instance)](std::stop_token stop) {
        serve(listen_fd, wake_read->get(), callback, stop);
      });
  if (!thread) return util::fail("Failed to start the instance listener: " + thread.error());
  SingleInstanceOutcome outcome;
  outcome.primary =
      std::make_unique<PrimaryInstance>(std::move(lock), std::move(listener), socket_path,
                                        std::move(thread.value()), std::move(wake_write));
  return outcome;
}

}  // namespace kelo::platform
