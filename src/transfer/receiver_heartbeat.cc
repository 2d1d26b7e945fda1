/*
 * Runs a background thread that sends one heartbeat byte per interval on a connection shared with
 * other writers, until Stop. Each send holds the shared write mutex, so the byte never lands
 * inside another message.
 */
#include "transfer/receiver_heartbeat.h"

#include "base/format.h"
#include "protocol/messages.h"

namespace quorvale::transfer {

HeartbeatThread::HeartbeatThread(net::Conn& conn, std::mutex& write_mu, base::Duration interval,
                                 base::Duration write_timeout,
                                 std::function<void(const std::string&)> log)
    : conn_(conn),
      write_mu_(write_mu),
      interval_(interval),
      write_timeout_(write_timeout),
      log_(std::move(log)),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

void HeartbeatThread::Run(std::stop_token stop) {
  int64_t tick = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The predicate is always false, so the wait ends only at the interval or at a stop request,
      // which is then checked.
      if (cv_.wait_for(lock, stop, interval_, [] { return false; }) || stop.stop_requested()) {
        return;
      }
    }
    ++tick;
    base::Status st;
    {
      std::lock_guard lock(write_mu_);
      conn_.SetWriteDeadline(base::Clock::now() + write_timeout_);
      const uint8_t beat = protocol::kMsgHeartbeat;
      st = base::WriteAll(conn_, base::ConstBytes(&beat, 1));
    }
    if (!st) {
      log_(base::Format("  [心跳] tick #%d 发送失败: %v", tick, st.error()));
      // A failed send is logged and the ticks go on.
      continue;
    }
    int64_t sent;
    {
      std::lock_guard lock(mu_);
      sent = ++sent_;
    }
    // Logs the first tick and every sixth.
    if (tick == 1 || tick % 6 == 0) {
      log_(base::Format("  [心跳] tick #%d 已发送 (累计 %d 次)", tick, sent));
    }
  }
}

void HeartbeatThread::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  log_(base::Format("  [心跳] 已停止 (共发送 %d 次)", sent_));
}

}  // namespace quorvale::transfer
