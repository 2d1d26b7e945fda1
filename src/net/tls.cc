/*
 * Runs TLS over a TCPConn with OpenSSL through a BIO of its own. The BIO receives straight from
 * the socket and gathers outgoing records in out_, from where SendOutLocked sends them. Every
 * OpenSSL call goes through Call under mu_, which lends the socket's fd to the BIO for that call
 * only. WANT_READ and WANT_WRITE outcomes become TCPConn::WaitReady waits, so deadlines, contexts
 * and Close from another thread end them. The handshake runs eagerly in TLSClient/TLSServer or
 * lazily on the first Read or Write.
 */
#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace quorvale::net {

using base::Fail;
using Dir = TCPConn::Dir;

namespace {
// Encrypted bytes gathered before a send: 16 records of 16 KiB.
constexpr size_t kOutBatch = 256 * 1024;
}  // namespace

// A socket BIO of our own: send() with MSG_NOSIGNAL (a peer that went away
// must not raise SIGPIPE), on the fd lent by the current call.
struct TLSBio {
  // The BIO's data is the owning TLSConn, set in TLSConn::New.
  static TLSConn* Of(BIO* b) { return static_cast<TLSConn*>(BIO_get_data(b)); }

  // Gathers records in the connection's out_ buffer; a full buffer is sent
  // first, and while the socket takes none of it OpenSSL is told to retry.
  static int Write(BIO* b, const char* data, size_t len, size_t* written) {
    TLSConn* c = Of(b);
    BIO_clear_retry_flags(b);
    // A full batch is sent before more is taken. If a full batch still remains afterwards, the
    // retry flag makes OpenSSL return WANT_WRITE.
    if (c->out_.size() - c->out_off_ >= kOutBatch) {
      if (!c->SendOutLocked()) return 0;
      if (c->out_.size() - c->out_off_ >= kOutBatch) {
        BIO_set_retry_write(b);
        return 0;
      }
    }
    // Already-sent bytes at the front are dropped only when the vector would pass two batches, so
    // the erase is paid rarely.
    if (c->out_off_ > 0 && c->out_.size() + len > 2 * kOutBatch) {
      c->out_.erase(c->out_.begin(), c->out_.begin() + static_cast<ptrdiff_t>(c->out_off_));
      c->out_off_ = 0;
    }
    // Example: with 200 KiB waiting and len 100 KiB, 56 KiB are taken. OpenSSL calls again for the
    // rest, finds a full batch and sends it first.
    size_t n = std::min(len, kOutBatch - (c->out_.size() - c->out_off_));
    c->out_.insert(c->out_.end(), data, data + n);
    *written = n;
    return 1;
  }

  // Reads straight from the socket with no buffering. EAGAIN becomes a retry (WANT_READ), other
  // errors are kept in bio_errno_ for Call to report, and 0 without a retry flag is end of stream
  // to OpenSSL.
  static int Read(BIO* b, char* data, size_t len, size_t* got) {
    TLSConn* c = Of(b);
    BIO_clear_retry_flags(b);
    for (;;) {
      ssize_t n = ::recv(c->bio_fd_, data, len, 0);
      if (n > 0) {
        *got = static_cast<size_t>(n);
        return 1;
      }
      if (n == 0) return 0;  // end of stream
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_read(b);
      } else {
        c->bio_errno_ = errno;
      }
      return 0;
    }
  }

  // Flush reports success without sending; records stay in out_ until Call's drain or Flush sends
  // them. Every other control returns 0.
  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static BIO_METHOD* Method() {
    // Built once, on first use. C++ runs a function-local static initialiser only once, even
    // across threads.
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvale socket");
      BIO_meth_set_write_ex(m, Write);
      BIO_meth_set_read_ex(m, Read);
      BIO_meth_set_ctrl(m, Ctrl);
      return m;
    }();
    return method;
  }
};

base::Result<std::unique_ptr<TLSConn>> TLSConn::New(const TLSContext& ctx,
                                                    std::unique_ptr<TCPConn> tcp, TLSRole role) {
  SSL* ssl = SSL_new(ctx.get());
  // The BIO is made only when the session was.
  BIO* bio = ssl ? BIO_new(TLSBio::Method()) : nullptr;
  if (bio == nullptr) {
    if (ssl) SSL_free(ssl);
    return Fail("tls: cannot create session");
  }
  auto conn = std::unique_ptr<TLSConn>(new TLSConn(ctx, std::move(tcp), ssl));
  // SSL_set_bio below hands the BIO to ssl_, which the destructor frees. The BIO finds its
  // connection through this pointer.
  BIO_set_data(bio, conn.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  // The role only selects which side starts; the handshake itself runs later.
  if (role == TLSRole::kClient) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return conn;
}

TLSConn::TLSConn(TLSContext ctx, std::unique_ptr<TCPConn> tcp, SSL* ssl)
    : ctx_(std::move(ctx)), tcp_(std::move(tcp)), ssl_(ssl) {}

TLSConn::~TLSConn() {
  (void)tcp_->Close();
  SSL_free(ssl_);
}

template <class F>
TLSConn::Outcome TLSConn::Call(const FdHolder::Use& use, F&& f, bool drain) {
  // mu_ guards ssl_, out_ and the BIO fields, so one OpenSSL call runs at a time.
  std::lock_guard lock(mu_);
  // The queue is cleared so ERR_peek_error below sees only this call's errors.
  ERR_clear_error();
  // The BIO callbacks use this fd only while the lock is held; it is reset to -1 before returning.
  bio_fd_ = use.fd();
  bio_errno_ = 0;
  int ret = f(ssl_);
  Outcome out;
  out.ok = ret > 0;
  if (!out.ok) {
    out.code = SSL_get_error(ssl_, ret);
    out.sys_errno = bio_errno_;
    out.err = ERR_peek_error();
  }
  ERR_clear_error();
  // With drain, queued records are pushed out right after the call. Only a failed call takes on a
  // send failure, as SSL_ERROR_SYSCALL with the send's errno.
  if (drain && out_off_ < out_.size() && !SendOutLocked() && !out.ok) {
    // A successful call keeps its result; the broken socket shows next time.
    out.code = SSL_ERROR_SYSCALL;
    out.sys_errno = bio_errno_;
  }
  // Tells the caller that records remain, for example after EAGAIN, so it can Flush or wait.
  out.unsent = out_off_ < out_.size();
  bio_fd_ = -1;
  return out;
}

bool TLSConn::SendOutLocked() {
  // Returns true when everything went out (the buffer is emptied) or the socket is full (the rest
  // is kept from out_off_). Returns false with bio_errno_ set on any other error.
  while (out_off_ < out_.size()) {
    ssize_t n = ::send(bio_fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL);
    if (n >= 0) {
      out_off_ += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    bio_errno_ = errno;
    return false;
  }
  out_.clear();
  out_off_ = 0;
  return true;
}

// Loops send, then wait. The lock is held only around the send, so other calls are not held up
// during the wait.
base::Status TLSConn::Flush(const FdHolder::Use& use, const base::ContextPtr& ctx) {
  for (;;) {
    bool ok;
    int err;
    bool pending;
    {
      std::lock_guard lock(mu_);
      if (out_off_ >= out_.size()) return base::Ok();
      bio_fd_ = use.fd();
      bio_errno_ = 0;
      ok = SendOutLocked();
      err = bio_errno_;
      pending = out_off_ < out_.size();
      bio_fd_ = -1;
    }
    if (!ok) {
      // A failure caused by Close from another thread reads as ErrClosed rather than the raw
      // errno.
      if (tcp_->IsClosed()) return Fail(tcp_->OpError(Dir::kWrite, base::ErrClosed));
      return Fail(tcp_->OpError(Dir::kWrite, base::ErrnoError("write", err)));
    }
    if (!pending) return base::Ok();
    if (auto st = tcp_->WaitReady(Dir::kWrite, POLLOUT, ctx); !st) {
      // The context's own error comes back unwrapped; timeouts and ErrClosed are wrapped as "write
      // tcp ...".
      if (ctx && ctx->Err() && st.error().SameAs(*ctx->Err())) return st;
      return Fail(tcp_->OpError(Dir::kWrite, st.error()));
    }
  }
}

base::Error TLSConn::ToError(Dir dir, const Outcome& out) const {
  // This is checked first, so any failure after Close reports ErrClosed.
  if (tcp_->IsClosed()) return tcp_->OpError(dir, base::ErrClosed);
  switch (out.code) {
    // The peer sent close_notify.
    case SSL_ERROR_ZERO_RETURN:
      return base::ErrEOF;
    case SSL_ERROR_SYSCALL:
      if (out.sys_errno != 0) {
        return tcp_->OpError(dir,
                             base::ErrnoError(dir == Dir::kRead ? "read" : "write", out.sys_errno));
      }
      // A syscall failure with no errno means the socket reached end of stream.
      return base::ErrEOF;
    default:
      break;
  }
  // The peer closed without close_notify: the end of the stream, as a peer
  // that shut down plainly is no error in this protocol.
  if (ERR_GET_LIB(out.err) == ERR_LIB_SSL &&
      ERR_GET_REASON(out.err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return base::ErrEOF;
  }
  // Any other outcome becomes "tls: <reason>" with no sentinel.
  const char* reason = out.err ? ERR_reason_error_string(out.err) : nullptr;
  return base::Error(std::string("tls: ") + (reason ? reason : "protocol error"));
}

base::Status TLSConn::Await(Dir dir, const Outcome& out, const base::ContextPtr& ctx) {
  short events;
  // Only WANT_READ and WANT_WRITE lead to a wait; every other outcome is returned as the error
  // ToError makes.
  if (out.code == SSL_ERROR_WANT_READ) {
    events = POLLIN;
  } else if (out.code == SSL_ERROR_WANT_WRITE) {
    events = POLLOUT;
  } else {
    return Fail(ToError(dir, out));
  }
  if (auto st = tcp_->WaitReady(dir, events, ctx); !st) {
    if (ctx && ctx->Err() && st.error().SameAs(*ctx->Err())) return st;
    return Fail(tcp_->OpError(dir, st.error()));
  }
  return base::Ok();
}

base::Status TLSConn::Handshake(const base::ContextPtr& ctx) {
  // Serializes handshakes started by concurrent Read and Write. The flag is rechecked inside the
  // lock, so only the first caller runs the handshake.
  std::lock_guard hs(handshake_mu_);
  if (handshake_done_.load()) return base::Ok();
  // use lends the fd to every Call and Flush of this handshake; a closed connection fails here as
  // ErrClosed.
  auto use = tcp_->holder().Acquire();
  if (!use) return Fail(tcp_->OpError(Dir::kRead, base::ErrClosed));
  for (;;) {
    Outcome out = Call(use, [](SSL* s) { return SSL_do_handshake(s); });
    // Our flight must be out before we wait for the answer.
    if (out.unsent) {
      if (auto st = Flush(use, ctx); !st) return st;
    }
    if (out.ok) {
      handshake_done_.store(true);
      return base::Ok();
    }
    // The handshake both reads and writes; each wait honours its deadline.
    Dir dir = out.code == SSL_ERROR_WANT_WRITE ? Dir::kWrite : Dir::kRead;
    if (auto st = Await(dir, out, ctx); !st) return st;
  }
}

base::Result<size_t> TLSConn::Read(base::Bytes buf) {
  if (!handshake_done_.load()) {
    // The first Read runs the handshake with no context, bounded by deadlines and Close.
    if (auto st = Handshake(); !st) return Fail(st.error());
  }
  auto use = tcp_->holder().Acquire();
  if (!use) return Fail(tcp_->OpError(Dir::kRead, base::ErrClosed));
  // A zero-length buffer returns 0 after the handshake and closed checks, without touching the
  // session.
  if (buf.empty()) return 0;
  for (;;) {
    // Checked before each attempt, so a passed deadline fails even when decrypted data is
    // buffered, as with TCPConn.
    if (tcp_->DeadlinePassed(Dir::kRead)) {
      return Fail(tcp_->OpError(Dir::kRead, base::ErrTimeout));
    }
    size_t n = 0;
    Outcome out = Call(use, [&](SSL* s) { return SSL_read_ex(s, buf.data(), buf.size(), &n); });
    if (out.ok) return n;
    if (out.unsent && out.code == SSL_ERROR_WANT_READ) {
      // Records are queued for the peer (a key update reply, or a writer's
      // gathered records). A reader never waits for sending alone: when both
      // ends' readers did, neither would read and both would block for good.
      // Wake for either direction; the next call sends what it can.
      if (auto st = tcp_->WaitReady(Dir::kRead, POLLIN | POLLOUT, nullptr); !st) {
        return Fail(tcp_->OpError(Dir::kRead, st.error()));
      }
      continue;
    }
    // WANT_READ with nothing queued waits for POLLIN under the read deadline.
    if (auto st = Await(Dir::kRead, out, nullptr); !st) return Fail(st.error());
  }
}

base::Result<size_t> TLSConn::Write(base::ConstBytes buf) {
  if (!handshake_done_.load()) {
    if (auto st = Handshake(); !st) return Fail(st.error());
  }
  auto use = tcp_->holder().Acquire();
  if (!use) return Fail(tcp_->OpError(Dir::kWrite, base::ErrClosed));
  size_t done = 0;
  while (done < buf.size()) {
    if (tcp_->DeadlinePassed(Dir::kWrite)) {
      return Fail(tcp_->OpError(Dir::kWrite, base::ErrTimeout));
    }
    size_t n = 0;
    // drain is false, so records are gathered across SSL_write_ex calls. They are sent by the
    // Flush after the loop, or by the BIO once a batch fills.
    Outcome out = Call(
        use,
        [&](SSL* s) {
          int r = SSL_write_ex(s, buf.data() + done, buf.size() - done, &n);
          // write_pending_ marks that OpenSSL holds an unfinished write, which must be retried.
          // Close reads it to avoid shutting down mid-record.
          write_pending_ = r <= 0;
          return r;
        },
        false);
    if (out.ok) {
      // n may cover only part of the rest; the loop continues from done.
      done += n;
      continue;
    }
    if (auto st = Await(Dir::kWrite, out, nullptr); !st) return Fail(st.error());
  }
  // Sent without a context and bounded by the write deadline. Write returns only once every
  // gathered record is handed to the kernel.
  if (auto st = Flush(use); !st) return Fail(st.error());
  return done;
}

base::Status TLSConn::Close() {
  // Before a handshake there is no session to end, so only the TCP close runs.
  if (handshake_done_.load()) {
    // Tell the peer the stream ended, but only when that cannot block or
    // cut into a half-written record.
    if (auto use = tcp_->holder().Acquire()) {
      std::lock_guard lock(mu_);
      // SSL_shutdown runs once and the send is tried once; their errors are ignored because the
      // socket closes right after.
      if (!write_pending_) {
        bio_fd_ = use.fd();
        SSL_shutdown(ssl_);
        ERR_clear_error();
        (void)SendOutLocked();
        bio_fd_ = -1;
      }
    }
  }
  return tcp_->Close();
}

base::Status TLSConn::CloseWrite() {
  // Before the handshake, the TCP socket is half-closed directly.
  if (!handshake_done_.load()) return tcp_->CloseWrite();
  auto use = tcp_->holder().Acquire();
  if (!use) return Fail(tcp_->OpError(Dir::kWrite, base::ErrClosed));
  for (;;) {
    // Loops until OpenSSL has produced the close_notify, flushing what it queued.
    Outcome out = Call(use, [](SSL* s) {
      int r = SSL_shutdown(s);
      return r >= 0 ? 1 : r;  // 0: our close_notify went out
    });
    if (out.unsent) {
      if (auto st = Flush(use); !st) return st;
    }
    if (out.ok) return base::Ok();
    if (auto st = Await(Dir::kWrite, out, nullptr); !st) return st;
  }
}

bool TLSConn::HandshakeComplete() const { return handshake_done_.load(); }

std::vector<uint8_t> TLSConn::PeerCertificateDER() const {
  // Taken under mu_ because other calls may be using ssl_.
  std::lock_guard lock(mu_);
  X509* peer = SSL_get0_peer_certificate(ssl_);
  // With no certificate (none sent, or no handshake yet) the result is an empty vector.
  if (peer == nullptr) return {};
  int len = i2d_X509(peer, nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(len));
  uint8_t* p = der.data();
  i2d_X509(peer, &p);
  return der;
}

std::string TLSConn::Version() const {
  std::lock_guard lock(mu_);
  return SSL_get_version(ssl_);
}

std::string TLSConn::Cipher() const {
  std::lock_guard lock(mu_);
  const char* name = SSL_get_cipher_name(ssl_);
  return name ? name : "";
}

std::string TLSConn::NegotiatedProtocol() const {
  std::lock_guard lock(mu_);
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  // With no protocol chosen, len stays 0 and the result is empty.
  return std::string(reinterpret_cast<const char*>(data), len);
}

namespace {

base::Result<std::unique_ptr<TLSConn>> Handshaken(const TLSContext& ctx,
                                                  std::unique_ptr<TCPConn> tcp, TLSRole role,
                                                  const base::ContextPtr& cancel) {
  // Kept because tcp is moved into the connection below; it is used to close the socket when the
  // handshake fails.
  TCPConn* raw = tcp.get();
  auto conn = TLSConn::New(ctx, std::move(tcp), role);
  // A failure from New is returned as it is.
  if (!conn) return conn;
  if (auto st = (*conn)->Handshake(cancel); !st) {
    (void)raw->Close();
    return Fail(st.error());
  }
  return conn;
}

}  // namespace

base::Result<std::unique_ptr<TLSConn>> TLSClient(const TLSContext& ctx,
                                                 std::unique_ptr<TCPConn> tcp,
                                                 const base::ContextPtr& cancel) {
  return Handshaken(ctx, std::move(tcp), TLSRole::kClient, cancel);
}

base::Result<std::unique_ptr<TLSConn>> TLSServer(const TLSContext& ctx,
                                                 std::unique_ptr<TCPConn> tcp,
                                                 const base::ContextPtr& cancel) {
  return Handshaken(ctx, std::move(tcp), TLSRole::kServer, cancel);
}

}  // namespace quorvale::net
