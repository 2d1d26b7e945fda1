/*
 * Builds and tears down a set of network namespaces by running the lab script, and lets tests act
 * inside one of them: run a command to its end, spawn a long-lived child, or open a socket there.
 * Create checks SkipReason, deletes namespaces whose owning process has ended, takes a per-process
 * name prefix and runs the script's up step. The destructor kills tracked children and then runs
 * the down step. Spawned children's shared states are kept under childrenMu_ so the destructor can
 * reach any still running.
 */
#include "lab/lab.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <thread>

#include "base/format.h"

namespace quorvale::testlab {

namespace {

constexpr const char* kNamePrefix = "qvlab-";

// The pid in a lab namespace name "qvlab-<pid>-..." or "qvlab-<pid>_<n>-...",
// or -1 for any other name (the shell entry's "qvlab-sh-..." included).
pid_t OwnerPid(const std::string& name) {
  size_t p = std::char_traits<char>::length(kNamePrefix);
  if (name.compare(0, p, kNamePrefix) != 0) return -1;
  size_t end = p;
  while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
  // At least one digit must follow the prefix, then a '-' or '_'. "qvlab-1234-0" and
  // "qvlab-1234_2-0" give 1234; "qvlab-sh-x" has no digits and gives -1.
  if (end == p || end == name.size() || (name[end] != '-' && name[end] != '_')) return -1;
  return static_cast<pid_t>(std::stol(name.substr(p, end - p)));
}

// Deletes the namespaces that labs of ended processes left (a test binary
// that was killed never ran its destructors).
void SweepLeftovers() {
  DIR* dir = ::opendir("/run/netns");
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    pid_t owner = OwnerPid(name);
    // Signal 0 only probes. ESRCH means no such process, while other failures (such as EPERM for
    // another user's live process) keep the namespace. Owners 0 and -1 are never probed.
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale) (void)RunToEnd(LabCommand::Of({"ip", "netns", "delete", name}));
}

// A unique prefix for each lab of this process.
std::string NextPrefix() {
  static std::atomic<int> count{0};
  // The atomic counter gives concurrent Create calls distinct numbers: the first lab gets
  // "qvlab-<pid>", the next "qvlab-<pid>_1", both forms OwnerPid accepts.
  int n = count++;
  std::string prefix = kNamePrefix + std::to_string(::getpid());
  return n == 0 ? prefix : prefix + "_" + std::to_string(n);
}

bool CanCreateNetworkNamespace() {
  pid_t pid = ::fork();
  // The probe unshares in a forked child, so this process's own namespace stays as it is; exit
  // code 0 means unshare worked.
  if (pid == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string Lab::ScriptPath() { return QUORVALE_LAB_SCRIPT; }

std::string Lab::SkipReason() {
  // Computed once per process by a static initializer; the empty string means the lab can run.
  static const std::string reason = [] {
    if (::geteuid() != 0) return std::string("the network lab needs root (network namespaces)");
    for (const char* program : {"bash", "ip", "nft"})
      if (!FindProgram(program))
        return base::Format("the network lab needs %q (scripts/install-deps installs it)", program);
    if (!CanCreateNetworkNamespace())
      return std::string("the network lab cannot create network namespaces here");
    return std::string();
  }();
  return reason;
}

base::Result<std::unique_ptr<Lab>> Lab::Create(int namespaces) {
  if (namespaces < 1 || namespaces > 200)
    return base::Fail(base::Errorf("a lab has 1 to 200 namespaces, not %d", namespaces));
  if (auto reason = SkipReason(); !reason.empty()) return base::Fail(reason);
  SweepLeftovers();
  std::unique_ptr<Lab> lab(new Lab(NextPrefix(), namespaces));
  // From here on the destructor removes whatever part was built.
  auto up = lab->Script({"up", std::to_string(namespaces)});
  // Returning here destroys lab, and its destructor runs the script's down step on the partial
  // topology.
  if (!up) return base::Fail(up.error());
  return lab;
}

Lab::~Lab() {
  {
    std::lock_guard lock(childrenMu_);
    // Children are killed before their namespaces are deleted, under the same lock Spawn takes.
    for (auto& child : children_) child->KillAndReap();
    children_.clear();
  }
  (void)Script({"down"});
}

std::string Lab::Namespace(int k) const { return prefix_ + "-" + std::to_string(k); }

std::string Lab::Address(int k, int segment) const {
  return base::Format("10.77.%d.%d", segment, k + 1);
}

base::Status Lab::CheckIndex(int k) const {
  if (k < 0 || k >= size_)
    return base::Fail(base::Errorf("the lab has no namespace %d (it has %d)", k, size_));
  return base::Ok();
}

base::Result<std::string> Lab::Script(std::vector<std::string> args) {
  // Runs as bash <script> args... with RunToEnd's default timeout; QVLAB_PREFIX, merged into our
  // environment, tells the script which namespaces belong to this lab.
  args.insert(args.begin(), {"bash", ScriptPath()});
  auto cmd = LabCommand::Of(std::move(args));
  cmd.env = {"QVLAB_PREFIX=" + prefix_};
  return RunToEnd(cmd);
}

base::Result<std::string> Lab::Run(int k, std::vector<std::string> argv) {
  if (auto ok = CheckIndex(k); !ok) return base::Fail(ok.error());
  return RunToEnd(LabCommand::Of(std::move(argv), Namespace(k)));
}

base::Result<LabProcess> Lab::Spawn(int k, std::vector<std::string> argv,
                                    std::vector<std::string> env) {
  if (auto ok = CheckIndex(k); !ok) return base::Fail(ok.error());
  auto cmd = LabCommand::Of(std::move(argv), Namespace(k));
  cmd.env = std::move(env);
  cmd.dieWithParent = true;
  auto process = LabProcess::Start(cmd);
  if (process) {
    std::lock_guard lock(childrenMu_);
    // Ended children are reaped and dropped first, so the list holds only live ones. TryReap
    // stores the status in the shared state, so the LabProcess still sees it.
    std::erase_if(children_, [](const auto& c) { return c->TryReap().has_value(); });
    children_.push_back(process->state());
  }
  return process;
}

base::Result<int> Lab::Socket(int k, int type) {
  if (auto ok = CheckIndex(k); !ok) return base::Fail(ok.error());
  std::string path = "/run/netns/" + Namespace(k);
  // The lambda captures path and result by reference; join returns before either goes out of
  // scope.
  base::Result<int> result = base::Fail("not run");
  // setns moves only the calling thread; a socket keeps the namespace it was
  // made in.
  std::thread([&] {
    int nsFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) {
      result = base::Fail(base::ErrnoError("open " + path, errno));
      return;
    }
    if (::setns(nsFd, CLONE_NEWNET) != 0) {
      result = base::Fail(base::ErrnoError("setns " + path, errno));
    } else {
      int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      result = fd >= 0 ? base::Result<int>(fd) : base::Fail(base::ErrnoError("socket", errno));
    }
    ::close(nsFd);
  }).join();
  return result;
}

base::Result<int> Lab::ListenTCP(int k, int port, int backlog) {
  auto fd = Socket(k, SOCK_STREAM);
  if (!fd) return fd;
  int one = 1;
  ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zero-initialized, so sin_addr is INADDR_ANY: every address of the namespace.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(*fd, backlog) != 0) {
    // errno is read before close can change it.
    base::Error err = base::ErrnoError("listen on port " + std::to_string(port), errno);
    ::close(*fd);
    return base::Fail(err);
  }
  return fd;
}

base::Status Lab::Change(int k, std::vector<std::string> args) {
  if (auto ok = CheckIndex(k); !ok) return ok;
  // k goes right after the verb: {"drop-udp", "9000"} for k = 1 becomes {"drop-udp", "1", "9000"}.
  // args must hold at least the verb.
  args.insert(args.begin() + 1, std::to_string(k));
  auto r = Script(std::move(args));
  return r ? base::Ok() : base::Fail(r.error());
}

base::Status Lab::AddInterface(int k, int segment) {
  return Change(k, {"add-interface", std::to_string(segment)});
}

base::Status Lab::SetAddress(int k, const std::string& iface, const std::string& cidr) {
  return Change(k, {"set-address", iface, cidr});
}

base::Status Lab::DropMulticast(int k) { return Change(k, {"drop-multicast"}); }

base::Status Lab::DropUdp(int k, int port) { return Change(k, {"drop-udp", std::to_string(port)}); }

base::Status Lab::DropTcp(int k, int port) { return Change(k, {"drop-tcp", std::to_string(port)}); }

base::Status Lab::ClearFirewall(int k) { return Change(k, {"clear-firewall"}); }

}  // namespace quorvale::testlab
