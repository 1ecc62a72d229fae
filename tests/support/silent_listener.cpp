/*
 * The constructor opens a loopback listener and starts one thread that waits in poll on both the
 * listening socket and a pipe. The destructor writes to the pipe, joins the thread and only then
 * closes the descriptors that the thread was using.
 */
#include "tests/support/silent_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kestrova::testing {

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed sin_port makes bind pick a free port; getsockname then writes the chosen one back
  // into addr, so it has to follow bind.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    std::perror("silent listener");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  // Accepted sockets are held open, unread, until the listener goes.
  thread_ = std::thread([this] {
    std::vector<int> held;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before the listener, so a stop wins over a connection waiting at the same moment.
      if (fds[1].revents) break;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held.push_back(c);
      }
    }
    for (int c : held) ::close(c);
  });
}

SilentListener::~SilentListener() {
  if (::write(wake_[1], "x", 1) < 0) std::perror("silent listener wake");
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

}  // namespace kestrova::testing
