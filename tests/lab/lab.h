// The network lab for tests and benchmarks: N network namespaces on one
// bridge, so that discovery and end-to-end runs announce, scan and connect
// only among themselves, never on this machine's network.
//
// Namespace k has lo, and eth0 with 10.77.0.(k+1)/24 (MAC 02:77:00:00:00:(k+1))
// and a default route through eth0; the bridge lives in a hub namespace of its
// own and forwards multicast to every port. Names are unique per process
// ("qvlab-<pid>-<k>"), so test binaries may run in parallel. The topology is
// the one lab.sh builds (it runs that script).
//
//   if (auto reason = testlab::Lab::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
//   auto lab = testlab::Lab::Create(2);
//   ASSERT_TRUE(lab) << lab.error().message();
//   auto peer = (*lab)->Spawn(1, {binary, "--flag"});
//   auto line = peer->WaitForLine([](const std::string& l) { return l.starts_with("found"); }, 2s);
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "lab/lab_process.h"

namespace quorvale::testlab {

class Lab {
 public:
  // Builds `namespaces` (>= 1) namespaces; first deletes what labs of
  // processes that no longer exist left behind.
  static base::Result<std::unique_ptr<Lab>> Create(int namespaces);
  // Non-empty when the lab cannot run here (not root, no iproute2 or
  // nftables, no network namespaces): tests then skip with this text.
  static std::string SkipReason();
  // The script that builds the topology (for manual runs: see README.md).
  static std::string ScriptPath();

  // Kills every spawned process still running, then deletes the namespaces
  // (which deletes their interfaces and the bridges).
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  int size() const { return size_; }
  std::string Namespace(int k) const;
  // 10.77.<segment>.(k+1): eth0 for segment 0, eth<segment> after AddInterface.
  std::string Address(int k, int segment = 0) const;

  // Runs argv to its end inside namespace k; its standard output, or an
  // error with its standard error.
  base::Result<std::string> Run(int k, std::vector<std::string> argv);
  // Starts argv inside namespace k (env: "K=V" entries added to ours). The
  // child is killed when the calling thread ends, so that a killed test
  // leaves nothing running; spawn from the test's own thread.
  base::Result<LabProcess> Spawn(int k, std::vector<std::string> argv,
                                 std::vector<std::string> env = {});

  // A socket (socket(AF_INET, type, 0)) of namespace k, made on a thread
  // that entered it: binds, group joins and sends then happen there. The
  // caller owns the descriptor.
  base::Result<int> Socket(int k, int type);
  // A TCP socket of namespace k listening on every address at this port
  // (SO_REUSEADDR); the caller owns it.
  base::Result<int> ListenTCP(int k, int port, int backlog = 16);

  // eth<segment> in namespace k with 10.77.<segment>.(k+1)/24 on the bridge
  // of that segment (segment >= 1; namespaces on the same segment see each
  // other there).
  base::Status AddInterface(int k, int segment);
  // Replaces the IPv4 address of `iface` in namespace k (e.g. "10.77.0.50/24").
  base::Status SetAddress(int k, const std::string& iface, const std::string& cidr);

  // Firewall rules of namespace k (nftables, a table of the lab's own); each
  // drops in both directions. ClearFirewall removes them all.
  base::Status DropMulticast(int k);      // 224.0.0.0/4
  base::Status DropUdp(int k, int port);  // UDP to or from port
  base::Status DropTcp(int k, int port);  // TCP to or from port
  base::Status ClearFirewall(int k);

 private:
  Lab(std::string prefix, int size) : prefix_(std::move(prefix)), size_(size) {}
  // Runs lab.sh with `args` on this lab's namespaces.
  base::Result<std::string> Script(std::vector<std::string> args);
  // lab.sh args[0] k args[1...].
  base::Status Change(int k, std::vector<std::string> args);
  base::Status CheckIndex(int k) const;

  const std::string prefix_;
  const int size_;
  std::mutex childrenMu_;
  std::vector<std::shared_ptr<ChildState>> children_;
};

}  // namespace quorvale::testlab
