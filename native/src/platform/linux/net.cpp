#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "util/os_error.h"

namespace kelo::platform {

namespace {
// Port and address are converted to network byte order here, so callers pass a plain port number.
// Port 0 asks the kernel to pick a free one at bind time.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The inodes of the sockets among the open files of `pid` ("socket:[N]" links in /proc/PID/fd).
std::set<std::uint64_t> socket_inodes(std::uint32_t pid) {
  std::set<std::uint64_t> inodes;
  std::error_code ec;
  // The error-code overloads keep a vanished process or an unreadable directory from throwing.
  // Either one ends the loop, and what was gathered so far, possibly nothing, is returned.
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entries->path(), link_ec).string();
    // A descriptor may be closed between the listing and this read, so a failed link is skipped.
    // The prefix is 8 characters long: "socket:[4242]" is parsed from the first digit, and the
    // parse stops at the bracket, giving 4242.
    if (link_ec || target.rfind("socket:[", 0) != 0) continue;
    inodes.insert(std::strtoull(target.c_str() + 8, nullptr, 10));
  }
  return inodes;
}

// The address of a /proc/net/tcp{,6} entry in network byte order: the kernel prints each 32-bit
// word of it as a host-order number in hex.
bool parse_proc_address(const std::string& hex, std::array<unsigned char, 16>& bytes,
                        std::size_t& size) {
  // Eight digits make an IPv4 address of 4 bytes, 32 digits an IPv6 address of 16.
  if (hex.size() != 8 && hex.size() != 32) return false;
  size = hex.size() / 2;
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    char* end = nullptr;
    const std::string part = hex.substr(word * 8, 8);
    const auto value = static_cast<std::uint32_t>(std::strtoul(part.c_str(), &end, 16));
    if (end != part.c_str() + 8) return false;
    // Copying the number's memory undoes the kernel's printing. On a little-endian machine
    // "0100007F" becomes 0x0100007F, which is stored as the bytes 7F 00 00 01, that is 127.0.0.1.
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  return true;
}

// Whether a connection to 127.0.0.1 can reach a listener bound to this address.
bool takes_loopback(const std::array<unsigned char, 16>& bytes, std::size_t size) {
  static constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};
  static constexpr unsigned char kZero[16] = {};
  static constexpr unsigned char kMappedLoopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                                        0, 0, 0xff, 0xff, 127, 0, 0, 1};
  if (size == 4) {
    return std::memcmp(bytes.data(), kLoopback, 4) == 0 || std::memcmp(bytes.data(), kZero, 4) == 0;
  }
  return std::memcmp(bytes.data(), kZero, 16) == 0 ||
         std::memcmp(bytes.data(), kMappedLoopback, 16) == 0;
}

// Closes the descriptor at the end of the scope. Setting fd to -1 hands the descriptor over to
// someone else and turns the destructor into a no-op.
struct SocketGuard {
  int fd;
  ~SocketGuard() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed first, or its descriptor would leak. The source is left
    // with -1, so its own close() does nothing.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Binds to port 0, so the kernel chooses the port; local_port() reads the choice back afterwards.
util::Result<LoopbackListener> LoopbackListener::bind_any_port() {
  SocketGuard socket_fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket_fd.fd < 0) return util::fail(util::last_os_error_text());
  sockaddr_in address = loopback(0);
  if (::bind(socket_fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_fd.fd, 1) != 0) {
    return util::fail(util::last_os_error_text());
  }
  LoopbackListener listener;
  // From here the listener owns the socket; the guard is left with -1 and closes nothing.
  listener.fd_ = std::exchange(socket_fd.fd, -1);
  return listener;
}

util::Result<std::uint16_t> LoopbackListener::local_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return util::fail(util::last_os_error_text());
  }
  return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

void LoopbackListener::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// The socket is non-blocking, so connect() returns at once and the waiting is done in poll(),
// which takes the timeout.
util::Status probe_loopback_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  SocketGuard socket_fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (socket_fd.fd < 0) return util::fail(util::last_os_error_text());
  sockaddr_in address = loopback(port);
  if (::connect(socket_fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return {};
  // EINPROGRESS means that the handshake is still under way; other errors are final.
  if (errno != EINPROGRESS) return util::fail(util::last_os_error_text());
  pollfd waiter{socket_fd.fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&waiter, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return util::fail(util::last_os_error_text());
  if (ready == 0) return util::fail(util::os_error_text(ETIMEDOUT));
  // poll() also wakes up when the connection attempt fails, so readiness alone proves nothing.
  // SO_ERROR holds the outcome: 0 for a connection, or an error such as ECONNREFUSED.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket_fd.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return util::fail(util::last_os_error_text());
  }
  if (error != 0) return util::fail(util::os_error_text(error));
  return {};
}

// Answers Process when at least one matching entry was found and all matching entries belong to
// `pid`. A single match owned by someone else makes the answer Other at once.
PortListener loopback_port_listener(std::uint16_t port, std::uint32_t pid) {
  constexpr const char* kListenState = "0A";
  std::set<std::uint64_t> owned;
  bool owned_read = false;
  bool any = false;
  bool table_read = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;  // no IPv6 on this system
    table_read = true;
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      std::uint64_t inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      if (state != kListenState) continue;
      // The address and the port are both hexadecimal: "0100007F:1F90" is port 8080 on 127.0.0.1.
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      char* end = nullptr;
      const unsigned long entry_port = std::strtoul(local.c_str() + colon + 1, &end, 16);
      if (entry_port != port) continue;
      std::array<unsigned char, 16> address{};
      std::size_t size = 0;
      if (!parse_proc_address(local.substr(0, colon), address, size) ||
          !takes_loopback(address, size)) {
        continue;
      }
      any = true;
      // The descriptors are read at the first match and kept for later ones, so a port without a
      // listener costs no walk through /proc/PID/fd.
      if (!owned_read) {
        owned = socket_inodes(pid);
        owned_read = true;
      }
      if (inode == 0 || !owned.contains(inode)) return PortListener::Other;
    }
  }
  // Without the tables nothing can be told: never count that as the process's own listener.
  if (!table_read) return PortListener::Other;
  return any ? PortListener::Process : PortListener::None;
}

}  // namespace kelo::platform
