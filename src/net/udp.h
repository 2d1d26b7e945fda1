// UDP sockets for discovery: bound with address reuse, multicast group
// membership per interface, a chosen outgoing interface, and the arrival
// interface of each datagram.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace quorvale::net {

// An IPv4 UDP endpoint.
struct UdpAddress {
  std::string ip;
  int port = 0;
  // "ip:port".
  std::string String() const;
  bool operator==(const UdpAddress&) const = default;
};

// One received datagram's origin.
struct UdpArrival {
  UdpAddress from;
  size_t size = 0;
  int interface_index = 0;  // 0 when unknown
  std::string local_ip;     // the datagram's destination as the system saw it
  // When the system received it (the read may come later); the epoch when
  // unknown.
  std::chrono::system_clock::time_point received_at{};
};

class UdpSocket {
 public:
  // Runs on the new socket's descriptor before the bind; an error fails the
  // listen.
  using BeforeBind = std::function<base::Status(int fd)>;

  // Binds ip:port (ip "0.0.0.0" for every address) with SO_REUSEADDR set
  // before the bind; a failure of the option fails the listen.
  static base::Result<std::shared_ptr<UdpSocket>> ListenReuseAddr(const std::string& ip, int port);
  // Binds ip:port after `before_bind` (may be empty) succeeded.
  static base::Result<std::shared_ptr<UdpSocket>> Listen(const std::string& ip, int port,
                                                         const BeforeBind& before_bind);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Group membership on the interface with `interface_index` (0: the
  // system's choice).
  base::Status JoinGroup(const std::string& group, int interface_index);
  // Whether the socket also receives groups joined by other sockets of the
  // system (the system's default is on).
  base::Status SetMulticastAll(bool on);
  base::Status SetMulticastInterface(int interface_index);
  base::Status SetMulticastTTL(int ttl);

  base::Status WriteTo(const void* data, size_t len, const UdpAddress& to);
  // Sends out of the interface with `interface_index`.
  base::Status WriteToVia(const void* data, size_t len, const UdpAddress& to, int interface_index);
  // Waits for one datagram; fails once the socket is closed.
  base::Result<UdpArrival> ReadFrom(void* buf, size_t cap);

  // Breaks a blocked ReadFrom at once; later calls fail with
  // "use of closed network connection".
  void Close();
  bool closed() const;
  UdpAddress LocalAddr() const;
  // The descriptor for reading options back; -1 once closed.
  int NativeFd() const;

 private:
  struct State;
  explicit UdpSocket(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvale::net
