// Times of what a benchmark watches, taken when it happens: `Marks` (one kind of event, in order),
// `StampedLines` (text lines, each with its time of arrival) and `LogLineClock`, which stamps the
// product's log lines as the logger writes them to standard error.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace kelo::bench {

using namespace std::chrono_literals;

// Times of one kind of event, in the order they came.
class Marks {
 public:
  void mark() { mark_at(Clock::now()); }
  void mark_at(Clock::time_point at) {
    {
      std::lock_guard lock(mutex_);
      times_.push_back(at);
    }
    changed_.notify_all();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return times_.size();
  }
  // The n-th mark (1-based), waiting for it up to `limit`.
  std::optional<Clock::time_point> wait(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return times_.size() >= n; })) return std::nullopt;
    return times_[n - 1];
  }
  // The first mark at or after `from`, waiting for it up to `limit`.
  std::optional<Clock::time_point> wait_after(Clock::time_point from,
                                              std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& at : times_) {
        if (at >= from) {
          found = at;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
};

// Text lines with the time each arrived.
class StampedLines {
 public:
  struct Line {
    Clock::time_point at;
    std::string text;
  };

  void add(Clock::time_point at, std::string text) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back({at, std::move(text)});
    }
    changed_.notify_all();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  // The time of the first line from index `from` on that holds `needle`, waiting up to `limit`.
  std::optional<Clock::time_point> wait_for(const std::string& needle, std::size_t from,
                                            std::chrono::milliseconds limit = 30s) const {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].text.find(needle) != std::string::npos) {
          found = lines_[i].at;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The lines from index `from` on.
  std::string text_from(std::size_t from) const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (std::size_t i = from; i < lines_.size(); ++i) out += lines_[i].text + "\n";
    return out;
  }
  // The last `n` lines, for a report when a round fails.
  std::string tail(std::size_t n) const {
    const std::size_t size = this->size();
    return text_from(size > n ? size - n : 0);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Line> lines_;
};

// The process logger writes each line to standard error at once (before the file writer gets
// it); standard error goes to a pipe while this lives, and a reader thread stamps every line on
// arrival and hands it to `forward` when given. Nothing in the product changes.
class LogLineClock : public StampedLines {
 public:
  using Forward = std::function<void(Clock::time_point at, const std::string& text)>;

  explicit LogLineClock(Forward forward = {}) : forward_(std::move(forward)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    saved_stderr_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] { run(); });
  }
  ~LogLineClock() {
    if (saved_stderr_ < 0) return;
    ::dup2(saved_stderr_, STDERR_FILENO);  // the last writer end closes: the reader sees EOF
    ::close(saved_stderr_);
    reader_.join();
    ::close(read_fd_);
  }
  LogLineClock(const LogLineClock&) = delete;
  LogLineClock& operator=(const LogLineClock&) = delete;

  bool ok() const { return saved_stderr_ >= 0; }

 private:
  void run() {
    std::string pending;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      const auto at = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (auto end = pending.find('\n'); end != std::string::npos;
           end = pending.find('\n', start)) {
        std::string line = pending.substr(start, end - start);
        if (forward_) forward_(at, line);
        add(at, std::move(line));
        start = end + 1;
      }
      pending.erase(0, start);
    }
  }

  Forward forward_;
  int saved_stderr_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
};

}  // namespace kelo::bench
