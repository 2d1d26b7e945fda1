// LocalDiscovery: how running copies find each other on the local network
// without a server. An object announces this device by UDP multicast (and,
// with the HTTP endpoint, by HTTP), keeps what it hears in a device table
// keyed by fingerprint with a second index by pairing code, probes peers that
// fell silent and drops them after two failed probes.
//
// Every callback may run on any of the object's threads and is always called
// with no lock held, so it may call back into the object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/result.h"
#include "discovery/device.h"
#include "discovery/http_server.h"
#include "discovery/message.h"
#include "discovery/scan_threads.h"
#include "discovery/scan_timing.h"
#include "discovery/task_pool.h"
#include "net/interfaces.h"
#include "net/udp.h"
#include "protocol/device_id.h"

namespace quorvale::discovery {

inline constexpr int kDiscoveryPort = 23317;
inline constexpr const char* kMulticastGroup = "224.0.0.167";

// Timing of the object; tests shorten it.
struct DiscoveryTiming {
  std::chrono::milliseconds lostTimeout{2500};      // fresh window of an entry
  std::chrono::milliseconds cleanupInterval{1000};  // probe pass period
  std::chrono::milliseconds senderPeriod{200};      // announcement period, sender mode
  std::chrono::milliseconds receiverPeriod{1000};   // announcement period, receiver mode
  std::chrono::milliseconds networkCheckPeriod{10000};
  std::chrono::milliseconds initialAnnounce[3] = {std::chrono::milliseconds(100),
                                                  std::chrono::milliseconds(500),
                                                  std::chrono::milliseconds(2000)};
  std::chrono::milliseconds burstMinSpacing{1000};
  std::chrono::milliseconds burstSteps[3] = {std::chrono::milliseconds(100),
                                             std::chrono::milliseconds(500),
                                             std::chrono::milliseconds(2000)};
  std::chrono::milliseconds goodbyeSpacing{50};
  std::chrono::milliseconds addressCacheTTL{10000};
};

// The HTTP endpoint and the HTTP client calls of discovery; tests shorten the
// limits and move the port.
struct DiscoveryHTTPOptions {
  // Port of the endpoint, and of every peer's endpoint the calls go to.
  int port = kDiscoveryPort;
  // Address the endpoint listens on; empty: every address.
  std::string listenHost;
  // Server limits, workers and the largest accepted request body.
  HttpServerLimits server;
  // Whole-request limits of the client calls.
  std::chrono::milliseconds replyTimeout{300};
  std::chrono::milliseconds cleanupProbeTimeout{500};
  std::chrono::milliseconds quickProbeTimeout{800};
  std::chrono::milliseconds inviteTimeout{1500};
  std::chrono::milliseconds goodbyeTimeout{500};
  // Pause between the two copies of a UDP invitation.
  std::chrono::milliseconds inviteSpacing{50};
};

// What the object reads from the system, and the network paths that the HTTP
// part of discovery provides; each may be replaced in tests.
struct DiscoveryOptions {
  DiscoveryTiming timing;
  // The interface list; empty: net::ListInterfaces.
  net::InterfaceLister interfaces;
  // Local source address towards the default route, or nullopt; empty: the
  // real probe.
  std::function<std::optional<std::string>()> defaultRouteIP;
  // Whether a file exists ("/system/build.prop" picks the socket layout and
  // the device type); empty: the file system.
  std::function<bool(const std::string& path)> fileExists;
  // Wall clock of LastSeen and of the ages in log lines; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // UDP port and group (tests in a network lab keep the defaults).
  int udpPort = kDiscoveryPort;
  std::string multicastGroup = kMulticastGroup;
  // Background jobs: workers and queue room.
  size_t poolWorkers = 4;
  size_t poolCapacity = 64;

  DiscoveryHTTPOptions http;

  // The register probe of a stale device (true when it answered; an answer
  // admits a fresh record). Empty: httpProbeIP with the cleanup limit.
  std::function<bool(class LocalDiscovery&, const std::string& ip)> probe;
  // Replaces TriggerHTTPScan (and the scan started by a learned subnet) in
  // tests. Empty: the real register scan.
  std::function<void(class LocalDiscovery&, bool force)> scan;
  ScanTiming scanTiming;
  // The register probe of one host by a scan (true when a device answered
  // and was admitted). Empty: httpProbeIP with scanTiming.hostLimit.
  std::function<bool(class LocalDiscovery&, const std::string& ip)> scanProbe;
  // The info request of the pairing-code scan: the answer's body, whatever
  // its status. Empty: a GET to ip's info endpoint within scanTiming.hostLimit.
  std::function<base::Result<std::string>(const base::ContextPtr& ctx, const std::string& ip)>
      infoRequest;
  // The periodic network-change check. Empty: checkNetworkChange.
  std::function<void(class LocalDiscovery&)> networkCheck;
  // The HTTP reply to an announcement from ip; false makes the object fall
  // back to the unicast UDP reply to the announcement's source. Empty:
  // sendHTTPReply.
  std::function<bool(class LocalDiscovery&, const std::string& ip)> httpReply;
  // The HTTP goodbye to every known device. Empty: httpBroadcastGoodbye.
  std::function<void(class LocalDiscovery&, const std::string& body)> httpGoodbye;
  // Tests only: sees every datagram a receive task read, before it is
  // decoded; an exception thrown here is an unexpected failure of the task.
  std::function<void(const std::string& datagram)> receiveHook;
};

// One bound discovery socket.
struct SocketInfo {
  std::shared_ptr<net::UdpSocket> conn;
  net::Interface iface;  // index 0 and name "fallback" or "wlan" when made without one
  std::string localIP;
  // The wildcard socket's multicast control (the same socket); null otherwise.
  std::shared_ptr<net::UdpSocket> pc;
  // A socket bound to the group that receives its datagrams on behalf of the
  // entries bound to unicast addresses (which the system gives no multicast);
  // it sends nothing and is not counted as an interface.
  bool groupReceiver = false;
};

class LocalDiscovery {
 public:
  using DeviceCallback = std::function<void(const DevicePtr&)>;
  using InviteCallback = std::function<void(const MulticastMessage&)>;
  using LogCallback = std::function<void(const std::string&)>;
  using ScanRequestCallback = std::function<void(const std::vector<std::string>& subnets,
                                                 const std::string& messageJSON, int port)>;

  LocalDiscovery(const protocol::DeviceID& deviceID, int listenPort, DiscoveryOptions options = {});
  // Stops and waits for every thread of the object.
  ~LocalDiscovery();
  LocalDiscovery(const LocalDiscovery&) = delete;
  LocalDiscovery& operator=(const LocalDiscovery&) = delete;

  // --- life cycle and multicast ---
  base::Status Start();
  void Stop();
  bool IsHealthy() const;
  std::pair<uint64_t, uint64_t> UDPStats() const;
  base::Status Announce();
  void AnnounceBurst();
  void SendGoodbye();

  // --- identity, role and settings ---
  void SetSenderMode(bool sender);
  void SetPort(int port);
  int Port() const;
  void SetLocalCode(const std::string& code);
  std::string LocalCode() const;
  void SetAlias(const std::string& alias);
  std::string GetAlias() const;
  void SetFileInfo(int64_t files, int64_t size);
  void ResetSenderState();
  void SetExtraSubnets(const std::vector<std::string>& subnets);
  std::vector<std::string> GetExtraSubnets() const;
  void SetLocalOverrideIP(const std::string& ip);
  std::string GetLocalOverrideIP() const;
  // Logs the change with the position of the caller (file:line, filled in
  // by the compiler); turning hidden mode on sends a goodbye in the
  // background.
  void SetHidden(bool hidden, const char* callerFile = __builtin_FILE(),
                 int callerLine = __builtin_LINE());
  void SetHiddenQuiet(bool hidden);
  bool IsHidden() const;

  // --- callbacks ---
  void SetDeviceFoundCallback(DeviceCallback cb);
  void SetDeviceLostCallback(DeviceCallback cb);
  void SetInviteReceivedCallback(InviteCallback cb);
  InviteCallback GetInviteReceivedCallback() const;
  void SetLogCallback(LogCallback cb);
  void SetScanRequestCallback(ScanRequestCallback cb);

  // --- device table ---
  std::vector<DevicePtr> GetDevices() const;
  std::vector<DevicePtr> GetDiscoveredDevices() const { return GetDevices(); }
  DevicePtr GetDevice(const std::string& fingerprint) const;
  DevicePtr GetDeviceCached(const std::string& fingerprint) const;
  void ImportDevices(const std::vector<DevicePtr>& devices);
  void ClearDevices();
  MulticastMessage BuildMulticastMessage(bool announce) { return buildMulticastMessage(announce); }
  MulticastMessage buildMulticastMessage(bool announce);
  // Admits a received message; true when the peer was not in the table.
  // `udpFrom` and `socket` are absent for HTTP; `label` names the channel in
  // the log ("UDP", "HTTP-register", "HTTP-reply", "HTTP-probe", "HTTP-dart").
  bool processDiscoveredMessage(const MulticastMessage& msg, const std::string& ip,
                                const std::optional<net::UdpAddress>& udpFrom,
                                const std::shared_ptr<net::UdpSocket>& socket,
                                const std::string& label);
  // One expiry pass over the table.
  void cleanupExpiredDevices();

  // --- local addresses and subnets ---
  std::string FindLocalIPForSubnet(const std::string& peerIP);
  std::vector<std::string> getCachedLocalAddresses(const std::vector<std::string>& extras);
  std::optional<std::string> discoverLocalIP();
  std::vector<std::string> collectSubnets();
  void learnSubnetFromRemote(const std::string& remote);
  void logNetworkInterfaces();
  base::Result<std::vector<net::Interface>> getUsableInterfaces();

  // --- HTTP endpoints and client calls ---
  // The bind error of the last HTTP server start; nullopt when it bound.
  std::optional<base::Error> GetHTTPBindError() const;
  // Register probe of one address with a limit of `timeout` for the whole
  // request; true when a foreign device answered (it is then admitted).
  bool httpProbeIP(const std::string& ip, std::chrono::milliseconds timeout);
  // httpProbeIP with 800 ms.
  bool QuickProbe(const std::string& ip);
  // Invitation by HTTP to ip's register endpoint (sets msg.Type).
  base::Status SendInviteHTTP(const std::string& ip, MulticastMessage& msg);
  // Invitation by UDP, twice 50 ms apart (sets msg.Type).
  base::Status SendInviteTo(const std::optional<net::UdpAddress>& addr,
                            const std::shared_ptr<net::UdpSocket>& socket, MulticastMessage& msg);
  // The answer to a multicast announcement from ip: by HTTP, else by UDP.
  void sendHTTPReply(const std::string& ip);
  // The goodbye body POSTed to every known device's register endpoint, in
  // the background.
  void httpBroadcastGoodbye(const std::string& body);
  // The two endpoints (any method on info; register takes POST only).
  HttpAnswer handleInfo(const HttpExchange& req);
  HttpAnswer handleRegister(const HttpExchange& req);

  // --- scans (the HTTP part of discovery) ---
  void TriggerHTTPScan(bool force);
  // Admits one register answer found by the embedding application.
  bool ProcessDiscoveredFromDart(const std::string& answerJSON, const std::string& ip);
  base::Result<DevicePtr> FindDeviceByCode(const base::ContextPtr& ctx, const std::string& code);
  base::Result<DevicePtr> FindDevice(const base::ContextPtr& ctx, const protocol::DeviceID& id);

  // The register scan of every subnet (delegated when a scan-request
  // callback is set), its in-process form and the pairing-code scan.
  void httpScanQuick(bool force);
  void httpScanInProcess(const std::vector<std::string>& subnets, int concurrency);
  base::Result<DevicePtr> httpScanForDevice(const base::ContextPtr& ctx, const std::string& code);

  // --- network change ---
  void TriggerNetworkCheck();
  void checkNetworkChange();
  std::string interfaceSignature();
  // True when new sockets replaced the old ones.
  bool rebindSockets(const std::string& ip);

  // Formats a line, passes it to the log callback and the debug log. Every
  // line of the package starts with two spaces and its bracketed tag; the
  // spaces are added here when the format does not bring them.
  template <class... Args>
  void log(std::string_view format, const Args&... args) {
    logLine(base::Format(format, args...));
  }

  // The bound sockets (a snapshot).
  std::vector<SocketInfo> Sockets() const;

 private:
  friend struct LocalDiscoveryTestPeer;

  void logLine(const std::string& line);
  std::chrono::system_clock::time_point now() const;

  // scans (http_scan.cc, find_device.cc)
  void runTriggeredScan(bool force);
  void scheduleHTTPScanRetry();
  bool probeForScan(const std::string& ip);
  std::vector<std::string> subnetsForDeviceScan();
  // What the subnet lists start from: the sockets' local addresses (the
  // group receiver's is the group, no subnet) and the extra subnets.
  struct SubnetSources {
    std::vector<std::string> socketIPs;
    std::vector<std::string> extras;
  };
  SubnetSources subnetSources() const;
  base::Result<std::string> requestInfo(const base::ContextPtr& ctx, const std::string& ip);
  // How one bind pass behaves: Start logs every step and finds the primary
  // address itself; a rebind binds for the address it is given, logs nothing
  // per socket and returns an error instead of trying another address.
  struct BindPass {
    bool rebind = false;
    std::string ip;  // a rebind's address
  };

  // multicast and life cycle
  base::Result<std::vector<SocketInfo>> bindSockets(const BindPass& pass);
  void announceLoop();
  void cleanupLoop();
  void receiveLoopWithRestart(SocketInfo sock, int restarts);
  void sendReply(const net::UdpAddress& to);
  // (local_discovery_sockets.cc, local_discovery_receive.cc)
  base::Result<std::vector<SocketInfo>> bindPerInterface(const BindPass& pass);
  base::Result<std::vector<SocketInfo>> bindFallback(const base::Error& listErr);
  base::Result<std::vector<SocketInfo>> rebindFallback(const std::string& ip);
  base::Result<std::vector<SocketInfo>> bindWildcard(const BindPass& pass);
  void addGroupReceiver(std::vector<SocketInfo>& sockets, const BindPass& pass);
  // The sockets that stand for an interface (the group receiver does not).
  static size_t interfaceSocketCount(const std::vector<SocketInfo>& sockets);
  bool isRunning() const;
  void startThread(std::function<void()> body);
  void startReceiveTasks(const std::vector<SocketInfo>& sockets);
  void runAnnounceLoop();
  void receiveLoop(const SocketInfo& sock);
  void handleDatagram(const SocketInfo& sock, std::string_view data, const net::UdpArrival& from);
  void handleGoodbye(const MulticastMessage& msg, const net::UdpAddress& from);
  void handleInvite(const MulticastMessage& msg, const net::UdpAddress& from);
  void logReception(const MulticastMessage& msg, const net::UdpAddress& from);
  bool socketListed(const std::shared_ptr<net::UdpSocket>& conn) const;
  std::optional<SocketInfo> socketForArrival(const SocketInfo& sock, int interfaceIndex) const;
  bool isRepeatedDatagram(const SocketInfo& sock, const net::UdpArrival& arrival,
                          std::string_view data);
  bool stopping() const;
  // (local_discovery_http.cc) the endpoint's start within Start, and its end
  void startHTTPServer();
  void stopHTTPServer();

  const protocol::DeviceID deviceID_;
  const std::string fingerprint_;  // printed deviceID_
  DiscoveryOptions options_;

  mutable std::shared_mutex mu_;
  // identity and role (under mu_; localCode_ has its own lock)
  int listenPort_;
  mutable std::mutex localCodeMu_;
  std::string localCode_;
  bool senderMode_ = false;
  std::string alias_;
  int64_t totalFiles_ = 0;
  int64_t totalSize_ = 0;
  // network settings
  std::vector<std::string> extraSubnets_;
  std::string localOverrideIP_;
  // sockets
  std::vector<SocketInfo> sockets_;
  std::string lastIP_;
  // the interface signature the last network change was handled for
  std::string lastIfaceSig_;
  // device table
  std::map<std::string, DevicePtr> devices_;
  std::map<std::string, DevicePtr> codeIndex_;
  // life cycle
  base::ContextPtr stopCtx_;
  base::CancelFunc stopCancel_;
  bool running_ = false;
  // address cache
  friend struct LocalAddressesTestPeer;
  std::vector<std::string> cachedAddrs_;
  std::string cachedAddrsSig_;
  std::chrono::steady_clock::time_point cachedAddrsExpiry_{};
  bool addrsInFlight_ = false;
  std::condition_variable_any addrsFlightDone_;
  // scan state
  std::atomic<bool> httpScanRunning_{false};
  std::atomic<bool> httpScannedOnce_{false};
  std::atomic<int64_t> lastForceHTTPScanMs_{0};
  // multicast state
  std::atomic<int64_t> lastBurstMs_{0};
  std::atomic<int32_t> multicastTxFailStreak_{0};
  std::atomic<bool> multicastTxBlocked_{false};
  std::atomic<int64_t> multicastLogSuppress_{0};
  std::atomic<uint64_t> udpTxCount_{0};
  std::atomic<uint64_t> udpRxCount_{0};
  // health
  std::atomic<bool> announceLoopAlive_{false};
  std::atomic<bool> cleanupLoopAlive_{false};
  // Set by the HTTP endpoint's start (bound or not) and cleared by Stop.
  std::atomic<bool> httpServerUp_{false};
  // The HTTP endpoint and the error of its last start.
  mutable std::mutex httpMu_;
  std::unique_ptr<HttpEndpointServer> httpServer_;
  std::optional<base::Error> httpBindErr_;
  std::atomic<bool> hidden_{false};
  // receive log throttle: fingerprint -> ms of the last logged reception
  std::mutex rxLogMu_;
  std::map<std::string, int64_t> rxLogThrottle_;
  // Held shared by each announcement and reply while it sends, and alone by
  // Stop while it raises the stop signal: none goes out after the goodbye.
  std::shared_mutex leaveMu_;
  // datagrams handled in the last moments (source and bytes hashed, and the
  // socket and interface they came through), so that one datagram that
  // reaches this object through two sockets or interfaces is handled once
  struct RecentDatagram {
    std::chrono::system_clock::time_point at;
    size_t key;
    size_t path;
  };
  std::mutex rxRecentMu_;
  std::vector<RecentDatagram> rxRecent_;
  // rescan signal with room for one
  std::atomic<bool> rescanPending_{false};
  // callbacks
  DeviceCallback onDeviceFound_;
  DeviceCallback onDeviceLost_;
  InviteCallback onInviteReceived_;
  LogCallback onLog_;
  ScanRequestCallback onScanRequest_;

  // threads of the object, joined by the destructor
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;
  TaskPool pool_;
  // Threads of the scans; declared last, so that they are joined before any
  // other member goes.
  ScanThreads scanThreads_;
};

// A new, stopped object with a freshly generated pairing code.
std::unique_ptr<LocalDiscovery> NewLocalDiscovery(const protocol::DeviceID& deviceID,
                                                  int listenPort, DiscoveryOptions options = {});

// The direct addresses "tcp://ip:port" of this machine (never fails).
std::vector<std::string> GetLocalAddresses(int port, const std::vector<std::string>& extras);

// Nothing to do on this platform.
inline void EnsureFirewallRules() {}

}  // namespace quorvale::discovery
