// TLS streams over an existing TCP connection (direct or relayed), on the
// same non-blocking socket with the same deadlines and Close behaviour.
// One reader and one writer may run at the same time on different threads.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "net/conn.h"
#include "net/tcp.h"

namespace quorvale::net {

// A configured SSL_CTX (see crypto::NewTLSConfig); shared by every stream
// made from it.
using TLSContext = std::shared_ptr<SSL_CTX>;

enum class TLSRole { kClient, kServer };

class TLSConn : public Conn {
 public:
  // Wraps `tcp`; the handshake has not run yet. Fails only when OpenSSL
  // cannot create the session.
  static base::Result<std::unique_ptr<TLSConn>> New(const TLSContext& ctx,
                                                    std::unique_ptr<TCPConn> tcp, TLSRole role);
  ~TLSConn() override;
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // Runs the handshake, bounded by the read and write deadlines and by `ctx`
  // when given. Read and Write run it themselves when it has not run yet.
  base::Status Handshake(const base::ContextPtr& ctx = nullptr);

  base::Result<size_t> Read(base::Bytes buf) override;
  base::Result<size_t> Write(base::ConstBytes buf) override;
  // Sends close_notify when that cannot block, then closes the socket.
  base::Status Close() override;
  base::Status CloseWrite() override;
  void SetReadDeadline(std::optional<base::TimePoint> deadline) override {
    tcp_->SetReadDeadline(deadline);
  }
  void SetWriteDeadline(std::optional<base::TimePoint> deadline) override {
    tcp_->SetWriteDeadline(deadline);
  }
  std::string LocalAddr() const override { return tcp_->LocalAddr(); }
  std::string RemoteAddr() const override { return tcp_->RemoteAddr(); }
  int NativeFd() const override { return tcp_->NativeFd(); }

  TCPConn& tcp() { return *tcp_; }
  bool HandshakeComplete() const;
  // DER of the peer's first certificate; empty when it sent none.
  std::vector<uint8_t> PeerCertificateDER() const;
  // Negotiated facts, for logs and tests ("TLSv1.3", "TLS_AES_128_GCM_SHA256",
  // "bep/1.0" or "").
  std::string Version() const;
  std::string Cipher() const;
  std::string NegotiatedProtocol() const;

 private:
  // The result of one SSL_* call.
  struct Outcome {
    bool ok = false;
    int code = SSL_ERROR_NONE;  // SSL_get_error when !ok
    int sys_errno = 0;          // errno of a failed socket call
    unsigned long err = 0;      // first OpenSSL error queued
    bool unsent = false;        // encrypted bytes still wait in out_
  };

  TLSConn(TLSContext ctx, std::unique_ptr<TCPConn> tcp, SSL* ssl);
  // Runs `f(ssl_)` under the lock with the fd held open by `use`; with
  // `drain`, then sends what it produced as far as the socket takes it.
  template <class F>
  Outcome Call(const FdHolder::Use& use, F&& f, bool drain = true);
  // Sends everything still held in out_, waiting for room (write deadline).
  base::Status Flush(const FdHolder::Use& use, const base::ContextPtr& ctx = nullptr);
  // Sends from out_ without waiting; false on a socket error (bio_errno_).
  bool SendOutLocked();
  // Waits as OpenSSL asked, or turns the outcome into an error.
  base::Status Await(TCPConn::Dir dir, const Outcome& out, const base::ContextPtr& ctx);
  base::Error ToError(TCPConn::Dir dir, const Outcome& out) const;

  friend struct TLSBio;
  TLSContext ctx_;
  std::unique_ptr<TCPConn> tcp_;
  mutable std::mutex mu_;  // guards every use of ssl_; never held while waiting
  SSL* ssl_;
  int bio_fd_ = -1;             // fd for the BIO during a call (under mu_)
  int bio_errno_ = 0;           // errno of the BIO's last failure (under mu_)
  bool write_pending_ = false;  // a record is half written (under mu_)
  // Encrypted records gathered into large sends: one send() per record costs
  // more than the copy (under mu_). Bytes before out_off_ have been sent.
  std::vector<uint8_t> out_;
  size_t out_off_ = 0;
  std::atomic<bool> handshake_done_{false};
  std::mutex handshake_mu_;  // one handshake at a time
};

// Wraps `tcp` and runs the client or server handshake; on failure `tcp` is
// closed and the handshake error returned.
base::Result<std::unique_ptr<TLSConn>> TLSClient(const TLSContext& ctx,
                                                 std::unique_ptr<TCPConn> tcp,
                                                 const base::ContextPtr& cancel = nullptr);
base::Result<std::unique_ptr<TLSConn>> TLSServer(const TLSContext& ctx,
                                                 std::unique_ptr<TCPConn> tcp,
                                                 const base::ContextPtr& cancel = nullptr);

}  // namespace quorvale::net
