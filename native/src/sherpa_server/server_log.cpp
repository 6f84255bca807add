/*
 * Formats lines and writes them straight to file descriptors, without stdio buffering. log_line
 * sends to standard error under one mutex for the process; AccessLog::write stamps a line with
 * local time and sends it to standard output and, if open, the file, under the object's own mutex.
 */
#include "sherpa_server/server_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace kelo::sherpa_server {

std::string log_line_text(const LogPlace& place, std::string_view message) {
  std::string line;
  // The 16 cover two colons, a space, the line break and up to 12 characters of line number.
  line.reserve(place.file.size() + place.function.size() + message.size() + 16);
  line.append(place.file).append(":").append(place.function).append(":");
  line.append(std::to_string(place.line)).append(" ").append(message).append("\n");
  return line;
}

void write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // An error drops the rest of the text without telling the caller.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void log_line(const LogPlace& place, std::string_view message) {
  static std::mutex mutex;
  const std::string line = log_line_text(place, message);
  std::lock_guard lock(mutex);
  write_whole(STDERR_FILENO, line);
}

AccessLog::AccessLog(const std::string& path) {
  file_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

AccessLog::~AccessLog() {
  if (file_ >= 0) ::close(file_);
}

void AccessLog::write(std::string_view channel, std::string_view message) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  }
  // Appended: GCC 12 warns falsely (-Wrestrict) on a literal prepended to a temporary at -O3.
  std::string line = "[";
  line += stamp;
  line += "] [";
  line += channel;
  line += "] ";
  line.append(message).append("\n");
  // One lock over both writes keeps the lines in the same order in both places.
  std::lock_guard lock(mutex_);
  write_whole(STDOUT_FILENO, line);
  if (file_ >= 0) write_whole(file_, line);
}

}  // namespace kelo::sherpa_server
