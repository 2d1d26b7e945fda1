// An established TLS connection with how it was made and who is at the other
// end. It is itself a stream: every call goes to the TLS connection.
#pragma once

#include <memory>
#include <string>

#include "net/conn.h"
#include "protocol/device_id.h"

namespace quorvale::transfer {

using ConnType = std::string;
inline constexpr const char* kConnTypeDirect = "direct";
inline constexpr const char* kConnTypeLAN = "LAN";
inline constexpr const char* kConnTypeRelay = "relay";
inline constexpr const char* kConnTypeLANRelay = "LAN-relay";

class UnifiedConn : public net::Conn {
 public:
  UnifiedConn(std::unique_ptr<net::Conn> stream, ConnType type, protocol::DeviceID peer_id,
              std::string peer_addr)
      : Type(std::move(type)),
        PeerID(peer_id),
        PeerAddr(std::move(peer_addr)),
        stream_(std::move(stream)) {}

  base::Result<size_t> Read(base::Bytes buf) override { return stream_->Read(buf); }
  base::Result<size_t> Write(base::ConstBytes buf) override { return stream_->Write(buf); }
  base::Status Close() override { return stream_->Close(); }
  base::Status CloseWrite() override { return stream_->CloseWrite(); }
  void SetReadDeadline(std::optional<base::TimePoint> d) override { stream_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<base::TimePoint> d) override { stream_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return stream_->LocalAddr(); }
  std::string RemoteAddr() const override { return stream_->RemoteAddr(); }
  int NativeFd() const override { return stream_->NativeFd(); }

  // The TLS connection itself.
  net::Conn& Stream() { return *stream_; }

  ConnType Type;
  // The peer's certificate digest on direct connections; zero when the peer
  // sent none and always on relay connections.
  protocol::DeviceID PeerID;
  // Direct, receiver: the address dialled as given; direct, sender: the
  // remote "ip:port"; relay: the relay address.
  std::string PeerAddr;

 private:
  std::unique_ptr<net::Conn> stream_;
};

}  // namespace quorvale::transfer
