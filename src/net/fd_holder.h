// Owns a socket fd that several threads use while another may close it: the
// fd is shut down at Close (waking every poll on it) but closed only once no
// call is using it, so a number is never closed twice or reused under a call.
#pragma once

#include <mutex>

namespace quorvale::net {

class FdHolder {
 public:
  explicit FdHolder(int fd) : fd_(fd), raw_(fd) {}
  ~FdHolder();
  FdHolder(const FdHolder&) = delete;
  FdHolder& operator=(const FdHolder&) = delete;

  // Keeps the fd open while alive; fd() is -1 when the holder was closed.
  class Use {
   public:
    Use(Use&& other) noexcept : holder_(other.holder_), fd_(other.fd_) { other.holder_ = nullptr; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() {
      if (holder_ != nullptr) holder_->Release();
    }
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

   private:
    friend class FdHolder;
    Use(FdHolder* holder, int fd) : holder_(holder), fd_(fd) {}
    FdHolder* holder_;
    int fd_;
  };

  Use Acquire();
  // Marks closed, shuts the socket down (when `shutdown` is set) and closes
  // the fd now or when the last Use ends. False when already closed.
  bool Close(bool shutdown = true);
  bool closed() const;
  // The fd number for socket options; -1 once closed.
  int raw() const;

 private:
  void Release();

  mutable std::mutex mu_;
  int fd_;   // -1 once actually closed
  int raw_;  // -1 once Close was called
  int users_ = 0;
  bool closed_ = false;
};

}  // namespace quorvale::net
