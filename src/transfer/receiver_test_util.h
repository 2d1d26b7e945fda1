// Helpers for the receiver's tests: temporary directories, small files and a
// file system whose single calls can be made to fail.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_temp_dir.h"
#include "transfer/partial_file_record.h"
#include "transfer/receiver_file_ops.h"

namespace quorvale::transfer::testutil {

using base::TempDir;

inline void WriteFileText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A ".partial" file as a receiver leaves it: `text`, and the record of the
// source it was started for when given. False when the file system keeps no
// extended attributes (the caller skips).
inline bool WritePartial(const std::string& path, const std::string& text,
                         std::optional<SourceRecord> record) {
  WriteFileText(path, text);
  if (!record) return true;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() && writeSourceRecord(fd.get(), *record);
}

// The record a file carries, read without following a link.
inline std::optional<SourceRecord> RecordOf(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return readSourceRecord(fd.get());
}

// Whether files under `dir` can carry a record (user extended attributes;
// on tmpfs only from Linux 6.6 on).
inline bool RecordsSupported(const std::string& dir) {
  const std::string probe = dir + "/.record-probe";
  const bool ok = WritePartial(probe, "", SourceRecord{1, 2});
  std::filesystem::remove(probe);
  return ok;
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything under `root` without following links, by relative path: "dir
// <mode>", "link -> <target>", "file <mode> <mtime> <content>", or "other";
// without `meta`, "dir" and "file <content>". `skip` (a relative path) is
// left out with all it holds.
inline std::map<std::string, std::string> DescribeTree(const std::string& root,
                                                       const std::string& skip = "",
                                                       bool meta = true) {
  std::map<std::string, std::string> out;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string rel = pending.back();
    pending.pop_back();
    for (const auto& e : std::filesystem::directory_iterator(root + "/" + rel)) {
      const std::string child = (rel.empty() ? "" : rel + "/") + e.path().filename().string();
      if (child == skip) continue;
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
      const std::string m = meta ? std::string(" ") + mode : "";
      if (S_ISDIR(st.st_mode)) {
        out[child] = "dir" + m;
        pending.push_back(child);
      } else if (S_ISLNK(st.st_mode)) {
        out[child] = "link -> " + std::filesystem::read_symlink(e.path()).string();
      } else if (S_ISREG(st.st_mode)) {
        out[child] = "file" + m + (meta ? " " + std::to_string(st.st_mtime) : "") + " " +
                     ReadFileText(e.path());
      } else {
        out[child] = "other";
      }
    }
  }
  return out;
}

// Fails chosen calls with EACCES. A rule names the call ("open", "create" =
// an open with O_CREAT, "remove", "rename" = by its source), the end of the
// path, and how many times it fails (-1: always).
class FaultyFileOps : public FileOps {
 public:
  struct Rule {
    std::string op;
    std::string path_suffix;
    int times = -1;
  };
  explicit FaultyFileOps(std::vector<Rule> rules) : rules_(std::move(rules)) {}

  base::Result<int> Open(const FilePlace& place, int flags, mode_t mode) override {
    if (Hit("open", place.path) || ((flags & O_CREAT) != 0 && Hit("create", place.path))) {
      return base::Fail(base::ErrnoError("open " + place.path, EACCES));
    }
    return FileOps::Open(place, flags, mode);
  }
  base::Status Remove(const FilePlace& place) override {
    if (Hit("remove", place.path)) {
      return base::Fail(base::ErrnoError("remove " + place.path, EACCES));
    }
    return FileOps::Remove(place);
  }
  base::Status Rename(const FilePlace& from, const FilePlace& to) override {
    if (Hit("rename", from.path)) {
      return base::Fail(base::ErrnoError("rename " + from.path + " " + to.path, EACCES));
    }
    return FileOps::Rename(from, to);
  }

 private:
  bool Hit(const std::string& op, const std::string& path) {
    std::lock_guard lock(mu_);
    for (auto& r : rules_) {
      if (r.op != op || !path.ends_with(r.path_suffix) || r.times == 0) continue;
      if (r.times > 0) --r.times;
      return true;
    }
    return false;
  }
  std::mutex mu_;
  std::vector<Rule> rules_;
};

}  // namespace quorvale::transfer::testutil
