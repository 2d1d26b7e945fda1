// The connection a session is running on, kept so that Close from another
// thread can cut it. A Close that comes before the connection is set still
// wins: the connection is cut as soon as it arrives.
#pragma once

#include <memory>
#include <mutex>

#include "net/conn.h"

namespace quorvale::transfer {

class ActiveConn {
 public:
  void Set(std::shared_ptr<net::Conn> conn) {
    std::lock_guard lock(mu_);
    if (closed_) {
      if (conn) (void)conn->Close();
      return;
    }
    conn_ = std::move(conn);
  }

  void Clear() {
    std::lock_guard lock(mu_);
    conn_.reset();
  }

  // Cuts the current connection and every later one.
  void Close() {
    std::shared_ptr<net::Conn> conn;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      conn = std::move(conn_);
    }
    if (conn) (void)conn->Close();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<net::Conn> conn_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

}  // namespace quorvale::transfer
