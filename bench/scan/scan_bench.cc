// Scan of a 200 000-entry tree against `find DIR -printf '%s\n'` in the same
// run. Prints both times and their ratio; never fails on a timing.
//
//   scan_bench [tree-dir]     (default /tmp/quorvale-scan-bench-tree)
//
// The tree is built once and kept (a marker file says it is complete).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "transfer/scan.h"
#include "transfer/scan_paths.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kGroups = 20;
constexpr int kDirsPerGroup = 100;
constexpr int kFilesPerDir = 99;

bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

void BuildTree(const std::string& root) {
  const std::string marker = root + "/.complete";
  if (Exists(marker)) return;
  std::printf("building tree in %s ...\n", root.c_str());
  mkdir(root.c_str(), 0755);
  std::string content(64, 'x');
  for (int g = 0; g < kGroups; ++g) {
    std::string group = root + "/g" + std::to_string(g);
    mkdir(group.c_str(), 0755);
    for (int d = 0; d < kDirsPerGroup; ++d) {
      std::string dir = group + "/d" + std::to_string(d);
      mkdir(dir.c_str(), 0755);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string file = dir + "/file" + std::to_string(f) + ".dat";
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) continue;
        // Sizes vary so that every stat result matters.
        (void)!write(fd, content.data(), static_cast<size_t>(f % 64));
        close(fd);
      }
    }
  }
  int fd = open(marker.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
}

double RunFind(const std::string& root) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execlp("find", "find", root.c_str(), "-printf", "%s\n", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double RunScan(const std::string& root, size_t* entries) {
  auto start = Clock::now();
  auto got = quorvale::transfer::scanPathSimple(root, quorvale::transfer::ParentDir(root), nullptr);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  *entries = got ? got->size() : 0;
  return secs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/tmp/quorvale-scan-bench-tree";
  BuildTree(root);
  size_t entries = 0;
  // Warm the caches once for both, then alternate.
  RunFind(root);
  RunScan(root, &entries);
  std::vector<double> find_times, scan_times;
  for (int i = 0; i < 5; ++i) {
    find_times.push_back(RunFind(root));
    scan_times.push_back(RunScan(root, &entries));
  }
  double f = Median(find_times), s = Median(scan_times);
  std::printf("tree: %s, %zu entries (scan result, top included; marker file counted)\n",
              root.c_str(), entries);
  std::printf("find -printf '%%s\\n': median %.3f s of 5\n", f);
  std::printf("scanPathSimple:       median %.3f s of 5\n", s);
  std::printf("ratio scan/find:      %.2f (target <= 1.5)\n", s / f);
  return 0;
}
