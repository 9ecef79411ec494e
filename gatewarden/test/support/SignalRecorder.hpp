#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <giomm/dbusconnection.h>
#include <glibmm/main.h>

namespace gatewarden::test {

// Records every signal that `sender` emits, as a separate client of the bus
// with a connection, a thread and a main context of its own: it works
// whichever thread iterates the test's default context (an in-process
// daemon's main loop, or nobody).
class SignalRecorder {
public:
  // "<path>|<interface>.<member>|<parameters printed with types>".
  using Record = std::string;

  SignalRecorder(const std::string& address, const std::string& sender);
  ~SignalRecorder();
  SignalRecorder(const SignalRecorder&) = delete;
  SignalRecorder& operator=(const SignalRecorder&) = delete;

  std::vector<Record> records() const;
  // Drops what was recorded so far.
  void clear();
  // Waits up to `timeout` (with the build's margin, testtools::scaled())
  // until `count` records are there; returns them.
  std::vector<Record> waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Board `board`'s ChargingAuthStatus of Authorization1.State as recorded
  // so far, in the order published ("0", "1").
  std::vector<std::string> statusesOf(unsigned board) const;

private:
  // Subscribes on a connection of its own, reports through `ready` whether
  // that worked, and runs the recorder's loop when it did.
  void run(const std::string& address, const std::string& sender, std::function<void(bool)> ready);

  Glib::RefPtr<Glib::MainContext> context_;
  Glib::RefPtr<Glib::MainLoop> loop_;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards records_
  mutable std::condition_variable recorded_;
  std::vector<Record> records_;
};

}  // namespace gatewarden::test
