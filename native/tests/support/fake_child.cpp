// A child program for the engine tests, driven by flags that run in order:
//   --out TEXT / --err TEXT            a line on stdout / stderr
//   --out-raw TEXT / --err-raw TEXT    bytes with \n \r \t \\ and \xNN escapes, no line feed added
//   --out-lines N PREFIX               N lines "PREFIX 1" ... "PREFIX N" on stdout
//   --exit N / --signal N / --sleep MS
//   --print-args / --print-cwd / --print-env NAME / --print-fds / --print-pid
//   --spawn-grandchild                 a child of its own that sleeps, its pid printed "grandchild
//   N"
//   --listen PORT / --listen-port-arg  serve HTTP on 127.0.0.1 (the port after "--port" for the
//   latter)
//                                      until killed; POST /inference answers {"text":
//                                      <--inference-text>}
//   --inference-text TEXT / --inference-delay MS / --inference-status N
//   --write-file PATH TEXT             appends TEXT and a line feed to PATH (e.g. to count starts)
// Flags in "<program>.flags" beside the program (one per line) run first, so a copy of this program
// can stand in for a server that is started with the server's own arguments. Unknown arguments are
// ignored.
#include <dirent.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    if (next == 'n') {
      out += '\n';
    } else if (next == 'r') {
      out += '\r';
    } else if (next == 't') {
      out += '\t';
    } else if (next == 'x' && i + 2 < text.size() + 1) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += next;
    }
  }
  return out;
}

void write_fd(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::string> flags_file_args(const char* argv0) {
  std::vector<std::string> args;
  std::ifstream in(std::string(argv0) + ".flags");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) args.push_back(line);
  }
  return args;
}

struct ServeOptions {
  std::string text = "fake transcript";
  int delay_ms = 0;
  int status = 200;
};

[[noreturn]] void serve(int port, const ServeOptions& options) {
  httplib::Server server;
  server.Post("/inference", [&](const httplib::Request& request, httplib::Response& response) {
    if (options.delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options.delay_ms));
    }
    response.status = options.status;
    nlohmann::json body = {{"text", options.text}};
    if (request.has_file("language")) body["language"] = request.get_file_value("language").content;
    response.set_content(body.dump(), "application/json");
  });
  server.listen("127.0.0.1", port);
  std::fprintf(stderr, "fake child: could not listen on port %d\n", port);
  std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = flags_file_args(argv[0]);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ServeOptions serve_options;
  auto value = [&](std::size_t& i) -> std::string {
    return i + 1 < args.size() ? args[++i] : std::string();
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--out") {
      write_fd(STDOUT_FILENO, value(i) + "\n");
    } else if (flag == "--err") {
      write_fd(STDERR_FILENO, value(i) + "\n");
    } else if (flag == "--out-raw") {
      write_fd(STDOUT_FILENO, unescape(value(i)));
    } else if (flag == "--err-raw") {
      write_fd(STDERR_FILENO, unescape(value(i)));
    } else if (flag == "--out-lines") {
      const int count = std::atoi(value(i).c_str());
      const std::string prefix = value(i);
      for (int n = 1; n <= count; ++n)
        write_fd(STDOUT_FILENO, prefix + " " + std::to_string(n) + "\n");
    } else if (flag == "--exit") {
      return std::atoi(value(i).c_str());
    } else if (flag == "--signal") {
      const int number = std::atoi(value(i).c_str());
      ::signal(number, SIG_DFL);
      ::raise(number);
    } else if (flag == "--sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value(i).c_str())));
    } else if (flag == "--print-args") {
      for (int n = 1; n < argc; ++n) write_fd(STDOUT_FILENO, std::string("arg: ") + argv[n] + "\n");
    } else if (flag == "--print-cwd") {
      write_fd(STDOUT_FILENO, "cwd: " + std::filesystem::current_path().string() + "\n");
    } else if (flag == "--print-env") {
      const std::string name = value(i);
      const char* env = std::getenv(name.c_str());
      write_fd(STDOUT_FILENO, name + "=" + (env ? env : "<unset>") + "\n");
    } else if (flag == "--print-pid") {
      write_fd(STDOUT_FILENO, "pid " + std::to_string(::getpid()) + "\n");
    } else if (flag == "--print-fds") {
      std::string line = "fds:";
      if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
          if (entry->d_name[0] == '.') continue;
          const int fd = std::atoi(entry->d_name);
          if (fd != own) line += " " + std::to_string(fd);
        }
        ::closedir(dir);
      }
      write_fd(STDOUT_FILENO, line + "\n");
    } else if (flag == "--spawn-grandchild") {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        for (;;) ::pause();
      }
      write_fd(STDOUT_FILENO, "grandchild " + std::to_string(pid) + "\n");
    } else if (flag == "--inference-text") {
      serve_options.text = value(i);
    } else if (flag == "--inference-delay") {
      serve_options.delay_ms = std::atoi(value(i).c_str());
    } else if (flag == "--inference-status") {
      serve_options.status = std::atoi(value(i).c_str());
    } else if (flag == "--listen") {
      serve(std::atoi(value(i).c_str()), serve_options);
    } else if (flag == "--listen-port-arg") {
      for (std::size_t k = 0; k + 1 < args.size(); ++k) {
        if (args[k] == "--port") serve(std::atoi(args[k + 1].c_str()), serve_options);
      }
      write_fd(STDERR_FILENO, "fake child: no --port argument\n");
      return 4;
    } else if (flag == "--write-file") {
      const std::string path = value(i);
      std::ofstream(path, std::ios::app) << value(i) << "\n";
    }
  }
  return 0;
}
