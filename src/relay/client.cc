#include "relay/client.h"

#include <poll.h>
#include <sys/socket.h>

#include "relay/frame.h"

namespace quorvale::relay {

namespace {

using Conn = std::unique_ptr<net::TCPConn>;

base::Result<Conn> CloseAnd(Conn& conn, base::Error err) {
  conn->Close();
  return base::Fail(std::move(err));
}

}  // namespace

base::Result<Conn> Client::ConnectWithEvents(const base::ContextPtr& ctx,
                                             const std::string& relay_addr, const std::string& room,
                                             const std::string& password,
                                             const EventCallback& on_event) const {
  auto dialed = net::DialTCP(
      ctx, relay_addr,
      net::DialOptions{.timeout = timings_.dial_timeout, .keep_alive = timings_.keep_alive});
  if (!dialed) return base::Fail(base::Errorf("dial relay %s: %w", relay_addr, dialed.error()));
  Conn conn = std::move(*dialed);

  // Settings the system refuses are not worth failing the relay path for.
  (void)conn->SetKeepAlivePeriod(timings_.keep_alive);
  (void)conn->SetNoDelay(true);
  (void)conn->SetReadBuffer(timings_.socket_buffer);
  (void)conn->SetWriteBuffer(timings_.socket_buffer);

  conn->SetWriteDeadline(base::Clock::now() + timings_.frame_timeout);
  if (auto st = writeFrame(*conn, "room:" + room); !st) {
    return CloseAnd(conn, base::Errorf("send room frame: %w", st.error()));
  }
  conn->SetReadDeadline(base::Clock::now() + timings_.frame_timeout);
  auto resp = readFrame(*conn);
  if (!resp) return CloseAnd(conn, base::Errorf("read response: %w", resp.error()));

  if (*resp == "auth-required") {
    if (password.empty()) {
      return CloseAnd(conn, base::Error("relay requires password but none provided"));
    }
    conn->SetWriteDeadline(base::Clock::now() + timings_.frame_timeout);
    if (auto st = writeFrame(*conn, "auth:" + password); !st) {
      return CloseAnd(conn, base::Errorf("send auth: %w", st.error()));
    }
    conn->SetReadDeadline(base::Clock::now() + timings_.frame_timeout);
    resp = readFrame(*conn);
    if (!resp) return CloseAnd(conn, base::Errorf("read auth response: %w", resp.error()));
  }
  if (resp->starts_with("error:")) {
    return CloseAnd(conn, base::Errorf("relay error: %s", resp->substr(6)));
  }
  if (*resp != "ok") return CloseAnd(conn, base::Errorf("unexpected response: %s", *resp));
  if (on_event) on_event(kEventRegistered);
  return waitForPair(ctx, std::move(conn), on_event);
}

base::Result<Conn> Client::waitForPair(const base::ContextPtr& ctx, Conn conn,
                                       const EventCallback& on_event) const {
  const base::TimePoint limit = base::Clock::now() + timings_.pair_wait;
  for (;;) {
    if (ctx->Done()) return CloseAnd(conn, *ctx->Err());
    if (base::Clock::now() > limit) return CloseAnd(conn, ErrPairWaitTimeout);
    conn->SetReadDeadline(base::Clock::now() + timings_.read_window);
    {
      // Wait for the next byte together with the caller's context, so that
      // cancelling ends the wait at once instead of at the window's end.
      // Keep-alive bytes are taken here for the same reason: a frame read
      // would sit on them until the window ends.
      auto use = conn->holder().Acquire();
      auto ready = conn->WaitReady(net::TCPConn::Dir::kRead, POLLIN, ctx);
      if (!ready) {
        if (ready.error().Is(base::ErrTimeout) || ctx->Done()) continue;
        return CloseAnd(conn, base::Errorf("waiting for pair: %w", ready.error()));
      }
      uint8_t first = 0;
      if (::recv(use.fd(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && first == kKeepAliveByte) {
        (void)::recv(use.fd(), &first, 1, MSG_DONTWAIT);
        continue;
      }
    }
    // A frame that has begun gets the time of a control frame to arrive
    // whole. A time-out before it begins only ends one window; a time-out
    // inside it fails, since the next read would start in its middle.
    conn->SetReadDeadline(base::Clock::now() + timings_.frame_timeout);
    bool started = false;
    auto frame = readFrame(*conn, &started);
    if (!frame) {
      if (frame.error().Is(base::ErrTimeout) && !started) continue;
      if (frame.error().Is(base::ErrTimeout)) {
        return CloseAnd(conn,
                        base::Errorf("waiting for pair: incomplete frame: %w", frame.error()));
      }
      return CloseAnd(conn, base::Errorf("waiting for pair: %w", frame.error()));
    }
    if (*frame == "paired") {
      if (on_event) on_event(kEventPaired);
      conn->SetDeadline(std::nullopt);
      return conn;
    }
    if (frame->starts_with("error:")) {
      return CloseAnd(conn, base::Errorf("relay error: %s", frame->substr(6)));
    }
    // Anything else (a repeated "ok", say) means nothing while waiting.
  }
}

base::Result<Conn> ConnectWithEvents(const base::ContextPtr& ctx, const std::string& relay_addr,
                                     const std::string& room, const std::string& password,
                                     const EventCallback& on_event) {
  return Client().ConnectWithEvents(ctx, relay_addr, room, password, on_event);
}

base::Result<Conn> Connect(const base::ContextPtr& ctx, const std::string& relay_addr,
                           const std::string& room, const std::string& password) {
  return Client().Connect(ctx, relay_addr, room, password);
}

}  // namespace quorvale::relay
