#pragma once
// A TCP listener on 127.0.0.1 (free port) that takes connections and never
// says a word: connections complete, but no TLS handshake, greeting or answer
// ever comes. For testing connect and inactivity time-outs of clients.
//
//   kestrova::testing::SilentListener silent;
//   client.send(Request::get("https://127.0.0.1:" + std::to_string(silent.port()) + "/"));
#include <thread>

namespace kestrova::testing {

class SilentListener {
 public:
  SilentListener();  // aborts the test program when no socket can be bound
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kestrova::testing
