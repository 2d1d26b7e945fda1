// The receiver's heartbeat: while files arrive, a single Heartbeat byte every
// few seconds tells a sender that waits for the final acknowledgement that
// the receiver is still busy (writing to disk, for example).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/time.h"
#include "net/conn.h"

namespace quorvale::transfer {

class HeartbeatThread {
 public:
  // Writes are made holding `write_mu`, each with its own write deadline.
  HeartbeatThread(net::Conn& conn, std::mutex& write_mu, base::Duration interval,
                  base::Duration write_timeout, std::function<void(const std::string&)> log);
  ~HeartbeatThread() { Stop(); }
  HeartbeatThread(const HeartbeatThread&) = delete;
  HeartbeatThread& operator=(const HeartbeatThread&) = delete;

  // Stops the ticks and waits for the thread; logs how many were sent.
  void Stop();

 private:
  void Run(std::stop_token stop);

  net::Conn& conn_;
  std::mutex& write_mu_;
  const base::Duration interval_;
  const base::Duration write_timeout_;
  const std::function<void(const std::string&)> log_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t sent_ = 0;
  std::jthread thread_;
};

}  // namespace quorvale::transfer
