// What the server prints. Standard error gets log lines in the upstream server's form,
// "<source file>:<function>:<line> <message>", naming the upstream source places, since Kelo (and
// any tool that reads these logs) knows its routine lines by them. Standard output and the log
// file get the access log: "[YYYY-MM-DD HH:MM:SS] [connect] ..." and "[...] [disconnect] ...".
// Every line goes out in one write, so lines of concurrent decodes never mix. No recognised text
// is ever written.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace kelo::sherpa_server {

// The upstream places the routine lines name.
struct LogPlace {
  std::string_view file;
  std::string_view function;
  int line;
};
inline constexpr std::string_view kMainFile = "sherpa-onnx/csrc/offline-websocket-server.cc";
inline constexpr std::string_view kImplFile = "sherpa-onnx/csrc/offline-websocket-server-impl.cc";
inline constexpr LogPlace kCommandLinePlace{"sherpa-onnx/csrc/parse-options.cc", "Read", 374};
inline constexpr LogPlace kStartedPlace{kMainFile, "main", 93};
inline constexpr LogPlace kListeningPlace{kMainFile, "main", 94};
inline constexpr LogPlace kWorkThreadsPlace{kMainFile, "main", 95};
inline constexpr LogPlace kErrorPlace{kMainFile, "main", 80};
inline constexpr LogPlace kDecodePlace{kImplFile, "Decode", 68};
inline constexpr LogPlace kDecodeFailedPlace{kImplFile, "Decode", 88};
inline constexpr LogPlace kOpenPlace{kImplFile, "OnOpen", 171};
inline constexpr LogPlace kClosePlace{kImplFile, "OnClose", 179};

// The whole line, ending in a line break.
std::string log_line_text(const LogPlace& place, std::string_view message);

// Writes all of `text` to the descriptor; lines shorter than a pipe's buffer arrive whole.
void write_whole(int fd, std::string_view text);

void log_line(const LogPlace& place, std::string_view message);

// The access log on standard output and, when it could be opened, appended to a file.
class AccessLog {
 public:
  explicit AccessLog(const std::string& path);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void write(std::string_view channel, std::string_view message);

 private:
  int file_ = -1;
  std::mutex mutex_;
};

}  // namespace kelo::sherpa_server
