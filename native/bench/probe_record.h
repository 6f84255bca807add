// What a benchmark's stand-in for Kelo (a probe program) tells the benchmark that started it, as
// it happens: a file of lines, each written with one write() on an O_APPEND descriptor, so lines
// from several threads never mix:
//   "mark <name> <ns>"  an event of the kind <name> (a seam the product passed, say)
//   "log <ns> <text>"   one of the product's log lines
// <ns> is the steady clock's count (CLOCK_MONOTONIC, the same in every process of the machine),
// taken by the probe when it happened. The benchmark tails the file and waits on what it read.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "stamped_log.h"

namespace kelo::bench {

inline long long steady_ns(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

class ProbeRecordWriter {
 public:
  explicit ProbeRecordWriter(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  ~ProbeRecordWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProbeRecordWriter(const ProbeRecordWriter&) = delete;
  ProbeRecordWriter& operator=(const ProbeRecordWriter&) = delete;

  bool ok() const { return fd_ >= 0; }
  void mark(const std::string& name, Clock::time_point at = Clock::now()) const {
    write_line("mark " + name + " " + std::to_string(steady_ns(at)) + "\n");
  }
  void log(Clock::time_point at, const std::string& text) const {
    write_line("log " + std::to_string(steady_ns(at)) + " " + text + "\n");
  }

 private:
  void write_line(const std::string& line) const {
    if (fd_ >= 0) (void)!::write(fd_, line.data(), line.size());
  }
  int fd_;
};

class ProbeRecordReader {
 public:
  explicit ProbeRecordReader(std::filesystem::path path) : path_(std::move(path)) {
    reader_ = std::thread([this] { run(); });
  }
  ~ProbeRecordReader() {
    stop_ = true;
    reader_.join();
  }
  ProbeRecordReader(const ProbeRecordReader&) = delete;
  ProbeRecordReader& operator=(const ProbeRecordReader&) = delete;

  // The probe's log lines, each at the time the probe saw it written.
  const StampedLines& log() const { return log_; }
  // The marks of one kind (made empty on first use).
  Marks& marks(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto& slot = marks_[name];
    if (!slot) slot = std::make_unique<Marks>();
    return *slot;
  }

 private:
  void run() {
    std::string pending;
    long long offset = 0;
    char buffer[16384];
    while (!stop_) {
      bool grew = false;
      if (FILE* file = std::fopen(path_.c_str(), "rb")) {
        std::fseek(file, static_cast<long>(offset), SEEK_SET);
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
          pending.append(buffer, n);
          offset += static_cast<long long>(n);
          grew = true;
        }
        std::fclose(file);
      }
      std::size_t start = 0;
      for (auto end = pending.find('\n'); end != std::string::npos;
           end = pending.find('\n', start)) {
        take(pending.substr(start, end - start));
        start = end + 1;
      }
      pending.erase(0, start);
      if (!grew) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void take(const std::string& line) {
    const auto at = [](const std::string& ns) {
      return Clock::time_point(std::chrono::nanoseconds(std::stoll(ns)));
    };
    if (line.rfind("mark ", 0) == 0) {
      const auto space = line.find(' ', 5);
      if (space == std::string::npos) return;
      marks(line.substr(5, space - 5)).mark_at(at(line.substr(space + 1)));
    } else if (line.rfind("log ", 0) == 0) {
      const auto space = line.find(' ', 4);
      if (space == std::string::npos) return;
      log_.add(at(line.substr(4, space - 4)), line.substr(space + 1));
    }
  }

  std::filesystem::path path_;
  std::atomic<bool> stop_{false};
  StampedLines log_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Marks>> marks_;
  std::thread reader_;
};

}  // namespace kelo::bench
