// The commented template written when config.json does not exist yet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/stdlog.h"
#include "config/config.h"

namespace quorvale::config {

const std::string& defaultConfigText() {
  static const std::string text =
      "//\n"
      "// Quorvale 配置文件\n"
      "// 本文件支持 \"//\" 开头的行注释。\n"
      "// 修改后需要重启程序才能生效。\n"
      "//\n"
      "// relays: 自建中继服务器（公司内网或自己搭建的中继）\n"
      "//   示例: \"192.168.1.100:8443\" 或 \"relay.example.com:8443\"\n"
      "//   配置了自己的中继后，将不再使用公共中继，以保障数据安全；\n"
      "//   不配置时，程序会自动发现公共中继。\n"
      "//\n"
      "// extra_subnets: 跨网段局域网发现（发送方和接收方不在同一网段时使用）\n"
      "//   填写目标网段的前三段，例如 \"192.168.1\"\n"
      "//   表示扫描 192.168.1.1 ~ 192.168.1.254\n"
      "//\n"
      "// debug_collector: 运行日志收集器的电脑的 IP 地址，所有设备的日志都会推送到这台电脑\n"
      "//   留空或删除此项即关闭推送\n"
      "//   示例: \"192.168.1.50\"\n"
      "//\n"
      "{\n"
      "  \"relays\": [],\n"
      "  \"extra_subnets\": []\n"
      "}\n";
  return text;
}

namespace {

base::Status WriteNewFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("write " + path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close " + path, errno));
  return base::Ok();
}

}  // namespace

void ensureDefaultConfig(const std::string& directory) {
  (void)base::MkdirAll(directory, 0755);
  const std::string path = directory + "/config.json";
  struct stat st {};
  // Only a file that is certainly absent is replaced by the template.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  if (auto res = WriteNewFile(path, defaultConfigText()); !res)
    base::StdLogf("创建默认配置文件失败: %v", res.error());
}

}  // namespace quorvale::config
