/*
 * Sets up and tears down the sender-side listener: NewUnifiedListener derives the device ID from
 * the certificate, copies the config, creates the closed_ context, the TLS config for relayed
 * streams and the direct listener. A discovery service comes either from StartLocalDiscovery,
 * which owns it, or from UseExistingDiscovery, which never stops it; both put it in sender mode
 * and reconcile the pairing code, a configured code being pushed to the service and an empty one
 * taken from it. Close runs once, cancels a running Accept session, stops only an owned service
 * and closes the direct port; the destructor then joins the attempt threads.
 */
#include "transfer/unified_listener.h"

#include <cstdio>

#include "transfer/conn_info.h"
#include "transfer/unified_listener_session.h"

namespace quorvale::transfer {

// Failures come in order: device ID, TLS config, direct listener; on any of them the partly built
// listener is destroyed, which runs Close.
base::Result<std::unique_ptr<UnifiedListener>> NewUnifiedListener(UnifiedListenerConfig config) {
  auto id = protocol::DeviceIDFromCert(config.Cert);
  if (!id) return base::Fail(base::Errorf("get device ID: %w", id.error()));

  // new is used because the constructor is private and only this friend may call it.
  std::unique_ptr<UnifiedListener> l(new UnifiedListener());
  l->cert_ = config.Cert;
  l->deviceID_ = *id;
  l->relayAddrs_ = std::move(config.RelayAddrs);
  l->code_ = std::move(config.Code);
  l->extraSubnets_ = std::move(config.ExtraSubnets);
  l->onStatus_ = std::move(config.OnStatus);
  l->onLog_ = std::move(config.OnLog);
  l->options_ = std::move(config.Options);
  // closed_ is raised once by Close; relay handshake contexts are derived from it and deliver
  // waits on it for queue room.
  std::tie(l->closed_, l->raiseClosed_) = base::WithCancel(base::Background());

  auto tls = crypto::NewTLSConfig(l->cert_);
  if (!tls) return base::Fail(base::Errorf("create direct listener: %w", tls.error()));
  l->tls_ = *tls;
  DirectListener::Options direct;
  direct.port = l->options_.directPort;
  auto listener = NewDirectListener(l->cert_, direct);
  if (!listener) return base::Fail(base::Errorf("create direct listener: %w", listener.error()));
  l->directListener_ = std::move(*listener);
  return l;
}

// Close comes first so that blocked attempts (the direct Accept, relay handshakes) end; otherwise
// Wait could block on them for ever.
UnifiedListener::~UnifiedListener() {
  Close();
  threads_.Wait();
}

base::Status UnifiedListener::StartLocalDiscovery() {
  // The service announces Port(), the direct listener's port.
  std::shared_ptr<discovery::LocalDiscovery> service =
      discovery::NewLocalDiscovery(deviceID_, Port(), options_.discovery);
  {
    std::lock_guard lock(mu_);
    localDiscovery_ = service;
    externalDiscovery_ = false;
  }
  if (!extraSubnets_.empty()) service->SetExtraSubnets(extraSubnets_);
  service->SetLogCallback(onLog_);
  service->SetSenderMode(true);
  {
    std::lock_guard lock(mu_);
    // A configured code wins; with none, the service's code is adopted so that Code(), and the
    // relay room named from it, match what discovery announces.
    if (!code_.empty()) {
      service->SetLocalCode(code_);
    } else {
      code_ = service->LocalCode();
    }
  }
  if (auto st = service->Start(); !st) {
    return base::Fail(base::Errorf("start local discovery: %w", st.error()));
  }
  return base::Ok();
}

void UnifiedListener::UseExistingDiscovery(std::shared_ptr<discovery::LocalDiscovery> service) {
  // A null service is ignored and the previous state kept.
  if (!service) return;
  std::string code;
  {
    std::lock_guard lock(mu_);
    localDiscovery_ = service;
    externalDiscovery_ = true;
    // Configured under mu_ so that reading and setting the code is atomic with Code() on another
    // thread.
    service->SetSenderMode(true);
    service->SetPort(Port());
    if (!code_.empty()) {
      service->SetLocalCode(code_);
    } else {
      code_ = service->LocalCode();
    }
    // A copy of the code is taken for logging outside the lock.
    code = code_;
  }
  if (!extraSubnets_.empty()) service->SetExtraSubnets(extraSubnets_);
  log("  [局域网] 复用已有 discovery (code=%s, port=%d)", code, Port());
}

discovery::DevicePtr UnifiedListener::GetDevice(const std::string& fingerprint) const {
  auto service = LocalDiscovery();
  return service ? service->GetDevice(fingerprint) : nullptr;
}

// Without a discovery service both callback setters silently drop cb, so they must follow
// StartLocalDiscovery or UseExistingDiscovery.
void UnifiedListener::SetDeviceFoundCallback(discovery::LocalDiscovery::DeviceCallback cb) {
  if (auto service = LocalDiscovery()) service->SetDeviceFoundCallback(std::move(cb));
}

void UnifiedListener::SetDeviceLostCallback(discovery::LocalDiscovery::DeviceCallback cb) {
  if (auto service = LocalDiscovery()) service->SetDeviceLostCallback(std::move(cb));
}

int UnifiedListener::Port() const { return directListener_->Port(); }

const protocol::DeviceID& UnifiedListener::DeviceID() const { return deviceID_; }

std::shared_ptr<discovery::LocalDiscovery> UnifiedListener::LocalDiscovery() const {
  std::lock_guard lock(mu_);
  return localDiscovery_;
}

bool UnifiedListener::hasDiscovery() const { return LocalDiscovery() != nullptr; }

std::string UnifiedListener::Code() const {
  std::lock_guard lock(mu_);
  return code_;
}

std::vector<std::string> UnifiedListener::GetDirectAddresses() const {
  // The direct port is paired with each local address discovery finds; no extra subnets are
  // passed.
  return discovery::GetLocalAddresses(Port(), {});
}

base::Status UnifiedListener::Close() {
  // call_once makes later calls, including the destructor's, return the first result without
  // acting again.
  std::call_once(closeOnce_, [this] {
    // Raised first, so an Accept that starts now is refused with ErrClosed and relay handshakes
    // end.
    raiseClosed_();
    {
      // A running race ends with its context's error.
      std::lock_guard lock(sessMu_);
      if (session_) session_->cancel();
    }
    std::shared_ptr<discovery::LocalDiscovery> own;
    {
      std::lock_guard lock(mu_);
      // An external service is never stopped here; the pointer is taken under mu_ and Stop runs
      // outside it.
      if (!externalDiscovery_) own = localDiscovery_;
    }
    if (own) own->Stop();
    closeResult_ = directListener_->Close();
  });
  return closeResult_;
}

void UnifiedListener::StopOwnDiscoveryInBackground() {
  // The same own-service rule as Close; when no thread can be started, Stop runs on the calling
  // thread instead.
  std::shared_ptr<discovery::LocalDiscovery> own;
  {
    std::lock_guard lock(mu_);
    if (!externalDiscovery_) own = localDiscovery_;
  }
  if (!own) return;
  if (!threads_.Start([own] { own->Stop(); })) own->Stop();
}

// With onLog_ set the line goes only there; otherwise it goes to stdout with a newline, flushed at
// once.
void UnifiedListener::logLine(const std::string& line) const {
  if (onLog_) {
    onLog_(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void UnifiedListener::reportStatus(ConnectionStatus status) const {
  if (onStatus_) onStatus_(std::move(status));
}

}  // namespace quorvale::transfer
