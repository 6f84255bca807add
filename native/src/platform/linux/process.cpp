// POSIX child processes. Every child starts on one long-lived thread ("kelo-spawner"): the
// parent-death signal fires when the thread that forked a child ends, so that thread must live as
// long as Kelo.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "util/os_error.h"
#include "util/unique_fd.h"

extern char** environ;

namespace kelo::platform {
namespace fs = std::filesystem;

// State of one child, shared between its ChildProcess and the kill groups it was assigned to. The
// descriptor is closed when the last holder lets go, so a group can outlive the ChildProcess
// object.
struct ChildProcess::Core {
  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() {
    if (pidfd >= 0) ::close(pidfd);
  }

  pid_t pid = -1;
  // Readable once the child has ended, reaped or not; opened before anyone could reap it, so it
  // never names a recycled process id. -1 where the kernel has no process descriptors.
  int pidfd = -1;
  // True when the child leads a process group whose id equals its pid; a kill then goes to the
  // whole group.
  bool own_group = false;
  std::mutex mutex;  // guards reaped/status and orders kills against the reap
  bool reaped = false;
  std::optional<ExitStatus> status;
  std::optional<PipeReader> out;
  std::optional<PipeReader> err;
};

// --- PipeReader
// -----------------------------------------------------------------------------------

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// A result of 0 means the end of the stream: no write end is open any more. A read interrupted by
// a signal is repeated and never shows up as an error.
util::Result<std::size_t> PipeReader::read(char* buffer, std::size_t size) {
  if (fd_ < 0) return util::fail(util::os_error_text(EBADF));
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return util::fail(util::last_os_error_text());
  }
}

util::Status PipeReader::ensure_not_inheritable() {
  if (fd_ < 0) return util::fail(util::os_error_text(EBADF));
  if (::fcntl(fd_, F_SETFD, FD_CLOEXEC) != 0) return util::fail(util::last_os_error_text());
  return {};
}

namespace {

// Without process descriptors the watches ask this often.
constexpr auto kEndPollStep = std::chrono::milliseconds(20);

// Fits a limit into the int that poll() takes. A negative limit becomes 0, because poll() would
// read it as "wait forever", and a huge one is capped at 1 << 30 instead of overflowing.
int poll_ms(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<std::int64_t>(limit.count(), 0, 1 << 30));
}

}  // namespace

// Returns true when the pipe has something to report, and false when the child ended while the
// pipe stayed quiet. Watching the child matters because a process it started may still hold the
// write end open, in which case the end of the stream would not come with the child's own end.
util::Result<bool> PipeReader::wait_readable_or_end(const ChildEndWatch& child) const {
  if (fd_ < 0) return util::fail(util::os_error_text(EBADF));
  const int pidfd = child.valid() ? child.core()->pidfd : -1;
  for (;;) {
    pollfd entries[2] = {{fd_, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // True for a child that has no process descriptor. Only then does poll() get a time limit, so
    // that the loop comes round to ask; otherwise it sleeps until one of its descriptors wakes it.
    const bool watched = child.valid() && pidfd < 0;
    // Without a descriptor to wait on, the child is asked between short waits.
    const int ready = ::poll(entries, pidfd >= 0 ? 2 : 1, watched ? poll_ms(kEndPollStep) : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::last_os_error_text());
    }
    // The pipe is looked at before the child, so output that is already waiting gets read before
    // the end is reported. Hang-up and error count too: the next read() returns them without
    // blocking.
    if (entries[0].revents != 0) return true;
    if (pidfd >= 0 && entries[1].revents != 0) return false;
    if (watched && child.ended()) return false;
  }
}

void PipeReader::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// --- exit status
// ----------------------------------------------------------------------------------

std::string describe_exit_status(const ExitStatus& status) {
  if (status.code) return "exit code: " + std::to_string(*status.code);
  // The finished text looks like "signal: 9 (SIGKILL)", with "(core dumped)" appended where it
  // applies. A signal without a known abbreviation keeps just its number.
  if (status.signal) {
    std::string text = "signal: " + std::to_string(*status.signal);
    if (const char* abbrev = ::sigabbrev_np(*status.signal)) {
      text += " (SIG";
      text += abbrev;
      text += ")";
    }
    if (status.core_dumped) text += " (core dumped)";
    return text;
  }
  return "exit code: unknown";
}

namespace {

ExitStatus decode_wait_status(int raw) {
  if (WIFEXITED(raw)) return ExitStatus::exited(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) return ExitStatus::killed_by(WTERMSIG(raw), WCOREDUMP(raw));
  return ExitStatus{};
}

// Everything the forked child needs, built before the fork: the child may not allocate.
struct PreparedSpawn {
  std::string program;
  std::vector<std::string> arg_storage;
  // These pointers, like those in envp, lead into the storage vectors, which therefore must not
  // change once the pointers are taken. Both lists end with a null pointer, as execve() requires.
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  std::string working_dir;
};

PreparedSpawn prepare(const ProcessSpec& spec) {
  PreparedSpawn p;
  std::error_code ec;
  // Made absolute here because the child may change its directory before the exec. A bare name is
  // resolved against Kelo's current directory; PATH is not searched.
  fs::path program = spec.program.is_absolute() ? spec.program : fs::absolute(spec.program, ec);
  p.program = program.string();
  p.arg_storage.reserve(spec.args.size() + 1);
  p.arg_storage.push_back(p.program);
  for (const auto& arg : spec.args) p.arg_storage.push_back(arg);
  // The pointers are taken in a second pass, after the last push_back: a reallocation would move
  // the strings and leave earlier pointers dangling.
  for (auto& arg : p.arg_storage) p.argv.push_back(arg.data());
  p.argv.push_back(nullptr);

  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    bool overridden = false;
    // A key in spec.env hides the inherited variable of the same name. With a value it is added
    // again below; without one the variable is simply absent in the child.
    for (const auto& [key, value] : spec.env) {
      if (key == name) overridden = true;
    }
    if (!overridden) p.env_storage.emplace_back(text);
  }
  for (const auto& [key, value] : spec.env) {
    if (value) p.env_storage.push_back(key + "=" + *value);
  }
  for (auto& entry : p.env_storage) p.envp.push_back(entry.data());
  p.envp.push_back(nullptr);
  if (spec.working_dir) p.working_dir = spec.working_dir->string();
  return p;
}

// Only async-signal-safe calls from here until exec.
[[noreturn]] void child_after_fork(const PreparedSpawn& p, const ProcessSpec& spec, bool detached,
                                   pid_t parent, int in_fd, int out_fd, int err_fd, int report_fd) {
  // Sends the errno value through the report pipe, where spawn_here() reads it. _exit() is used
  // because exit() would run the exit handlers and flush the stdio buffers copied from Kelo.
  auto fail_with = [report_fd](int error) {
    const ssize_t ignored = ::write(report_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  };
  if (detached) {
    // A session of its own, then a second fork: the program's parent ends at once, so the system
    // adopts it and Kelo never has a child to reap. Its exec failure still reaches the report pipe.
    if (::setsid() < 0) fail_with(errno);
    const pid_t program = ::fork();
    if (program < 0) fail_with(errno);
    // The second child goes on to become the program; this one ends with 0 and is collected by
    // spawn_here().
    if (program > 0) ::_exit(0);
  } else if (spec.kill_with_kelo) {
    // With a group of its own, the child can be killed together with the descendants that stay in
    // that group.
    if (::setpgid(0, 0) != 0) fail_with(errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_with(errno);
    // Kelo may have died between the fork and the prctl.
    if (::getppid() != parent) ::_exit(127);
  }
  // setsid() fails for a process group leader, which is why spawn_here() refuses new_session
  // together with kill_with_kelo. A detached child already has its new session from above.
  if (spec.new_session && !detached && ::setsid() < 0) fail_with(errno);
  // The signal mask and ignored signals survive an exec. Without this reset the program would
  // inherit the spawning thread's blocked signals and, if SIGPIPE is ignored there, would not be
  // ended by writing to a closed pipe.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  // A negative descriptor leaves the inherited stream as it is. dup2() gives a copy without the
  // close-on-exec flag, but it does nothing when both numbers are equal, so in that case the flag
  // has to be cleared by hand or the stream would vanish at the exec.
  auto install = [&](int fd, int target) {
    if (fd < 0) return;
    if (fd == target) {
      if (::fcntl(fd, F_SETFD, 0) != 0) fail_with(errno);
    } else if (::dup2(fd, target) < 0) {
      fail_with(errno);
    }
  };
  install(in_fd, STDIN_FILENO);
  install(out_fd, STDOUT_FILENO);
  install(err_fd, STDERR_FILENO);
  if (!p.working_dir.empty() && ::chdir(p.working_dir.c_str()) != 0) fail_with(errno);
  // Nothing but the three standard streams crosses the exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback for a failed close_range(). Descriptors are marked and not closed, since the report
    // pipe is still needed if the exec fails; it was opened close-on-exec, so the loop can skip
    // it.
    const long max_fd = ::sysconf(_SC_OPEN_MAX);
    // An unknown limit or one of 65536 and above is cut to 65536, which keeps the loop short. A
    // limit of 1024 covers the descriptors 3 to 1023.
    for (int fd = 3; fd < (max_fd > 0 && max_fd < 65536 ? max_fd : 65536); ++fd) {
      if (fd != report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  // execve() returns only on failure, so reaching this line means that the program did not start.
  fail_with(errno);
  ::_exit(127);
}

// Forks and then waits on a report pipe to learn whether the exec worked. The write end is
// close-on-exec: a successful exec closes it and the read sees the end of the stream, while a
// failure arrives as an errno value. Errors such as a missing program are thus returned here and
// not found later as exit code 127.
util::Result<ChildProcess> spawn_here(const ProcessSpec& spec, bool detached) {
  if (spec.new_session && spec.kill_with_kelo && !detached) {
    return util::fail("A child of its own session cannot be killed with Kelo");
  }
  const PreparedSpawn prepared = prepare(spec);

  util::UniqueFd null_fd;
  // Detached children get /dev/null in place of pipes, so it is opened for them whatever the modes
  // say.
  const bool needs_null = detached || spec.stdin_mode == StdioMode::Null ||
                          spec.stdout_mode == StdioMode::Null ||
                          spec.stderr_mode == StdioMode::Null;
  if (needs_null) {
    null_fd = util::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.get() < 0) return util::fail(util::last_os_error_text());
  }
  util::UniqueFd out_read, out_write, err_read, err_write;
  auto make_pipe = [](util::UniqueFd& read_end, util::UniqueFd& write_end) -> util::Status {
    int fds[2];
    // Close-on-exec from the start, so that the ends do not leak into a program started by another
    // fork; the child's copies made with dup2() lose the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return util::fail(util::last_os_error_text());
    read_end = util::UniqueFd(fds[0]);
    write_end = util::UniqueFd(fds[1]);
    return {};
  };
  if (spec.stdout_mode == StdioMode::Pipe && !detached) {
    if (auto s = make_pipe(out_read, out_write); !s) return util::fail(s.error());
  }
  if (spec.stderr_mode == StdioMode::Pipe && !detached) {
    if (auto s = make_pipe(err_read, err_write); !s) return util::fail(s.error());
  }
  util::UniqueFd report_read, report_write;
  if (auto s = make_pipe(report_read, report_write); !s) return util::fail(s.error());

  auto child_fd = [&](StdioMode mode, const util::UniqueFd& pipe_end) {
    if (detached && mode == StdioMode::Pipe) mode = StdioMode::Null;
    switch (mode) {
      case StdioMode::Null:
        return null_fd.get();
      case StdioMode::Pipe:
        return pipe_end.get();
      case StdioMode::Inherit:
        return -1;
    }
    return -1;
  };
  const int in_fd = child_fd(spec.stdin_mode, null_fd);
  const int out_fd = child_fd(spec.stdout_mode, out_write);
  const int err_fd = child_fd(spec.stderr_mode, err_write);

  // Taken before the fork, so the child can compare it with getppid() and notice that Kelo has
  // already gone.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return util::fail(util::last_os_error_text());
  if (pid == 0) {
    child_after_fork(prepared, spec, detached, parent, in_fd, out_fd, err_fd, report_write.get());
  }
  if (spec.kill_with_kelo && !detached) ::setpgid(pid, pid);  // closes the race with its own call
  // The parent has to drop its write ends. With its copy of the report pipe still open the read
  // below would never end, and the output readers would not see the end of the stream.
  report_write.reset();
  out_write.reset();
  err_write.reset();

  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  // A complete int means that the child failed before or at the exec. It is reaped here, or it
  // would stay a zombie, since no ChildProcess is returned for it.
  if (got == static_cast<ssize_t>(sizeof child_error) || detached) {
    // A detached program's first process has ended by now (the pipe closed behind it).
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof child_error)) {
      return util::fail(util::os_error_text(child_error));
    }
  }

  auto core = std::make_shared<ChildProcess::Core>();
  core->pid = pid;
  core->own_group = spec.kill_with_kelo && !detached;
  // The process with this pid has been reaped above, so the state says so; otherwise a later wait
  // or kill could hit a recycled id.
  if (detached) {
    core->reaped = true;
    core->status = ExitStatus::exited(0);
  } else {
    // Close-on-exec by default, so no later child inherits it.
    core->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  // Release and adopt move the ownership of the read ends, so the UniqueFd objects do not close
  // them on return.
  if (out_read.get() >= 0) core->out = PipeReader::adopt(out_read.release());
  if (err_read.get() >= 0) core->err = PipeReader::adopt(err_read.release());
  return ChildProcess(std::move(core));
}

// The one thread that forks. Requests wait for their turn; the thread never ends.
class Spawner {
 public:
  // Queues the request and blocks until the spawner thread has answered. The request lives on this
  // stack frame, which works because the wait does not return before the result is set.
  util::Result<ChildProcess> spawn(const ProcessSpec& spec, bool detached) {
    // A call from the spawner thread itself would wait for its own answer and hang, so it forks
    // directly.
    if (std::this_thread::get_id() == thread_id_.load()) return spawn_here(spec, detached);
    Request request{&spec, detached, std::nullopt};
    {
      std::unique_lock lock(mutex_);
      // The thread starts with the first request. It cannot take the mutex before the wait below
      // releases it, so thread_id_ is set before any request is handled. If the start fails,
      // started_ stays false and the next call tries again.
      if (!started_) {
        try {
          std::thread worker([this] { run(); });
          thread_id_ = worker.get_id();
          worker.detach();
          started_ = true;
        } catch (const std::system_error& e) {
          return util::fail("Could not start the process spawner thread: " +
                            util::os_error_text(e.code().value()));
        }
      }
      queue_.push_back(&request);
      wake_.notify_all();
      // All callers share this condition and are all woken; each one checks its own request, so a
      // result meant for another caller puts it back to sleep.
      done_.wait(lock, [&] { return request.result.has_value(); });
    }
    return std::move(*request.result);
  }

 private:
  struct Request {
    const ProcessSpec* spec;
    bool detached;
    std::optional<util::Result<ChildProcess>> result;
  };

  void run() {
    pthread_setname_np(pthread_self(), "kelo-spawner");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      // Other callers can queue up while the fork and the wait for the exec take their time. The
      // requests themselves still run one after another.
      lock.unlock();
      util::Result<ChildProcess> result = util::fail("process spawn failed");
      // An exception leaving the thread would terminate Kelo, so it is turned into a failed result
      // that the waiting caller receives.
      try {
        result = spawn_here(*request->spec, request->detached);
      } catch (const std::exception& e) {
        result = util::fail(e.what());
      }
      lock.lock();
      // Set under the lock, and the last use of the request: its caller may return and destroy it
      // as soon as the lock is free.
      request->result.emplace(std::move(result));
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
  bool started_ = false;
  // Atomic because spawn() compares it before taking the mutex.
  std::atomic<std::thread::id> thread_id_{};
};

Spawner& spawner() {
  // Never destroyed: the thread must outlive every static destructor.
  static Spawner* instance = new Spawner();
  return *instance;
}

}  // namespace

util::Result<ChildProcess> spawn_process(const ProcessSpec& spec) {
  return spawner().spawn(spec, false);
}

// The returned ChildProcess can be dropped at once, since it is already marked as reaped.
util::Status spawn_detached(const ProcessSpec& spec) {
  auto started = spawner().spawn(spec, true);
  if (!started) return util::fail(started.error());
  return {};
}

// Works for processes that are not Kelo's children as well, because nothing here reaps or asks for
// an exit status. Returns false when the limit passes first.
bool wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Computed anew for each wait, so interruptions by signals do not stretch the limit. It stops at
  // 0, as a negative value would make poll() wait forever.
  auto remaining_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  // A process descriptor is readable once the process has ended, zombie or not.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd >= 0) {
    int ready = 0;
    for (;;) {
      pollfd entry{fd, POLLIN, 0};
      ready = ::poll(&entry, 1, remaining_ms());
      if (ready >= 0 || errno != EINTR) break;
    }
    ::close(fd);
    return ready > 0;
  }
  // The failed call above left its reason in errno: no such process means that it has already
  // ended. Other reasons lead to the loop below.
  if (errno == ESRCH) return true;
  // Without process descriptors: ask until it is gone.
  for (;;) {
    // Signal 0 is not delivered and only tests whether the id exists. A refusal for lack of
    // permission still proves that the process is there, so ESRCH alone counts as gone.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    // Tested after the probe, so a limit of zero still gets one real check.
    if (remaining_ms() == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// --- ChildProcess
// ---------------------------------------------------------------------------------

ChildProcess::ChildProcess(std::shared_ptr<Core> core) : core_(std::move(core)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The current child moves into a local object, whose destructor closes the pipes and reaps it
    // if it has ended. Overwriting core_ alone would skip both.
    ChildProcess old(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

// Neither kills the child nor waits for it. A child that has already ended is reaped so that it
// leaves no zombie, and the result is stored for others that share the state.
ChildProcess::~ChildProcess() {
  if (!core_) return;
  close_pipes();
  std::lock_guard lock(core_->mutex);
  if (!core_->reaped) {
    int raw = 0;
    if (::waitpid(core_->pid, &raw, WNOHANG) == core_->pid) {
      core_->reaped = true;
      core_->status = decode_wait_status(raw);
    }
  }
}

std::uint32_t ChildProcess::id() const {
  return core_ ? static_cast<std::uint32_t>(core_->pid) : 0;
}
bool ChildProcess::has_stdout() const { return core_ && core_->out && core_->out->is_open(); }
bool ChildProcess::has_stderr() const { return core_ && core_->err && core_->err->is_open(); }

std::optional<PipeReader> ChildProcess::take_stdout() {
  if (!core_ || !core_->out) return std::nullopt;
  auto pipe = std::move(core_->out);
  // Moving from an optional leaves it engaged with an emptied reader; the reset makes a second
  // call return nullopt.
  core_->out.reset();
  return pipe;
}

std::optional<PipeReader> ChildProcess::take_stderr() {
  if (!core_ || !core_->err) return std::nullopt;
  auto pipe = std::move(core_->err);
  core_->err.reset();
  return pipe;
}

// An empty optional means that the child is still running. The first call that finds it ended
// reaps it and stores the status, which later calls return without asking the system.
util::Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (!core_) return util::fail(util::os_error_text(ECHILD));
  std::lock_guard lock(core_->mutex);
  if (core_->reaped) return core_->status;
  int raw = 0;
  const pid_t got = ::waitpid(core_->pid, &raw, WNOHANG);
  if (got == 0) return std::optional<ExitStatus>{};
  if (got < 0) return util::fail(util::last_os_error_text());
  core_->reaped = true;
  core_->status = decode_wait_status(raw);
  return core_->status;
}

util::Result<ExitStatus> ChildProcess::wait() {
  if (!core_) return util::fail(util::os_error_text(ECHILD));
  {
    // Held for the check only. Keeping the lock through the blocking wait below would hold up
    // kill() until the child had ended by itself.
    std::lock_guard lock(core_->mutex);
    if (core_->reaped) return *core_->status;
  }
  // Wait without reaping, so a concurrent kill never targets a recycled process id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(core_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return util::fail(util::last_os_error_text());
  }
  // The child has ended but is still unreaped; try_wait() collects it under the lock, like every
  // other caller.
  auto status = try_wait();
  if (!status) return util::fail(status.error());
  if (!status->has_value()) return util::fail("Child process exit status unavailable");
  return **status;
}

// Sends SIGKILL without reaping, so the status is still collected by wait() or try_wait(). While
// the child is unreaped its id cannot be reused, and the lock keeps it unreaped until the signal
// is sent.
util::Status ChildProcess::kill() {
  if (!core_) return util::fail(util::os_error_text(ESRCH));
  std::lock_guard lock(core_->mutex);
  if (core_->reaped) return util::fail(util::os_error_text(ESRCH));
  const int rc = core_->own_group ? ::killpg(core_->pid, SIGKILL) : ::kill(core_->pid, SIGKILL);
  if (rc != 0) return util::fail(util::last_os_error_text());
  return {};
}

void ChildProcess::close_pipes() noexcept {
  if (!core_) return;
  core_->out.reset();
  core_->err.reset();
}

// --- ChildEndWatch
// ---------------------------------------------------------------------------------

bool ChildEndWatch::ended(std::chrono::milliseconds limit) const {
  if (!core_) return false;
  if (core_->pidfd >= 0) {
    for (;;) {
      pollfd entry{core_->pidfd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, poll_ms(limit));
      // Zero means that the limit passed with the child still running.
      if (ready >= 0) return ready > 0;
      if (errno != EINTR) return false;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      // Under the lock nobody reaps it meanwhile, so the id is still the child's.
      std::lock_guard lock(core_->mutex);
      if (core_->reaped) return true;
      // With WNOHANG, waitid() also returns 0 when the child is still running and then leaves
      // si_pid at 0. Hence the zeroed struct and the comparison with the pid.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(core_->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == core_->pid) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kEndPollStep);
  }
}

// --- KillOnCloseGroup
// -----------------------------------------------------------------------------

KillOnCloseGroup& KillOnCloseGroup::operator=(KillOnCloseGroup&& other) noexcept {
  // Assignment kills the groups held so far before it takes over the others.
  if (this != &other) {
    close();
    members_ = std::move(other.members_);
  }
  return *this;
}

// Membership needs a child that leads its own group, because close() passes the child's pid to
// killpg() as a group id.
util::Status KillOnCloseGroup::assign(const ChildProcess& child) {
  const auto& core = child.core();
  if (!core) return util::fail(util::os_error_text(ESRCH));
  if (!core->own_group) return util::fail("the child does not lead its own process group");
  members_.push_back(core);
  return {};
}

void KillOnCloseGroup::close() noexcept {
  for (const auto& core : members_) {
    std::lock_guard lock(core->mutex);
    // A reaped leader's id may belong to someone else by now.
    if (!core->reaped) ::killpg(core->pid, SIGKILL);
  }
  members_.clear();
}

}  // namespace kelo::platform
