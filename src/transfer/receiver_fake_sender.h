// Tests only: a sender played from a script, message by message, so that
// tests can send what a real sender never would (wrong checksums, hostile
// paths, early ends) and read every reply the receiver makes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "net/conn.h"
#include "protocol/crc32.h"
#include "protocol/messages.h"
#include "protocol/wire_io.h"

namespace quorvale::transfer::testutil {

// Default mtime and 0644 permissions fill the fields most tests don't care about.
inline protocol::FileEntry Entry(std::string path, int64_t size, bool dir = false,
                                 int64_t mtime = 1700000000, uint32_t perm = 0644) {
  protocol::FileEntry f;
  f.Path = std::move(path);
  f.Size = size;
  f.ModTime = mtime;
  f.Permissions = perm;
  f.IsDir = dir;
  return f;
}

// Totals count only non-directory entries: a 5-byte file, a directory and a 3-byte file give
// TotalFiles 2 and TotalSize 8.
inline protocol::Manifest MakeManifest(std::vector<protocol::FileEntry> files,
                                       uint8_t version = protocol::kProtocolVersion) {
  protocol::Manifest m;
  m.Version = version;
  m.Hostname = "fake-sender";
  for (const auto& f : files) {
    if (f.IsDir) continue;
    m.TotalFiles++;
    m.TotalSize += f.Size;
  }
  m.Files = std::move(files);
  return m;
}

// A view over the string's bytes, valid only while the string's storage lives.
inline base::ConstBytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class FakeSender {
 public:
  explicit FakeSender(net::Conn& conn) : conn_(conn) {}

  base::Status SendManifest(const protocol::Manifest& m) {
    // The sizes WriteManifest returns are dropped; only success or failure is kept.
    auto sizes = protocol::WriteManifest(conn_, m);
    if (!sizes) return base::Fail(sizes.error());
    return base::Ok();
  }

  base::Result<protocol::ManifestAckV2> ReadAck(
      std::vector<protocol::ManifestProgress>* progress = nullptr) {
    // Every progress message is collected when `progress` is given and ignored otherwise.
    return protocol::ReadManifestAck(conn_, [&](const protocol::ManifestProgress& p) {
      if (progress) progress->push_back(p);
    });
  }

  base::Status SendFileStart(const protocol::FileEntry& f, int32_t index = 1, int32_t total = 1) {
    return protocol::WriteFileStart(conn_, protocol::FileStartFor(f, index, total));
  }

  base::Status SendData(std::string_view content) {
    // A length header, then the raw bytes; the size is cast to uint32_t.
    if (auto st = protocol::WriteFileDataHeader(conn_, static_cast<uint32_t>(content.size()));
        !st) {
      return st;
    }
    return base::WriteAll(conn_, AsBytes(content));
  }

  // FileStart, the content (from `offset`) in `chunk`-byte messages, FileEnd
  // with the right checksum unless `checksum` says otherwise.
  base::Status SendFile(const protocol::FileEntry& f, std::string_view content, int64_t offset = 0,
                        std::optional<uint32_t> checksum = std::nullopt, size_t chunk = 1 << 20) {
    if (auto st = SendFileStart(f); !st) return st;
    // The checksum covers only the bytes from offset on, which are all that is sent: offset 3 on
    // "abcdef" sends "def" and its CRC.
    std::string_view rest = content.substr(static_cast<size_t>(offset));
    uint32_t crc = protocol::Crc32(0, AsBytes(rest));
    while (!rest.empty()) {
      // For example, 2.5 MiB with the default 1 MiB chunk goes as messages of 1, 1 and 0.5 MiB;
      // empty content sends no data message.
      size_t n = std::min(chunk, rest.size());
      if (auto st = SendData(rest.substr(0, n)); !st) return st;
      rest.remove_prefix(n);
    }
    return protocol::WriteFileEnd(conn_, checksum.value_or(crc));
  }

  base::Status SendComplete(int32_t files, int64_t bytes) {
    return protocol::WriteTransferComplete(conn_, {files, bytes, 5});
  }
  base::Status SendError(std::string_view text) { return protocol::WriteError(conn_, text); }
  // Writes the bytes with no message framing, so tests can send malformed streams.
  base::Status SendRaw(std::string_view bytes) { return base::WriteAll(conn_, AsBytes(bytes)); }

  // Everything the receiver says after the manifest acknowledgement, read
  // until its end of the stream.
  struct Replies {
    int heartbeats = 0;
    std::vector<int64_t> chunk_acks;
    std::optional<protocol::TransferAck> ack;
    std::optional<std::string> error;
    // Each type is recorded before its payload is read, so a cut-off last message still shows
    // here.
    std::vector<uint8_t> order;  // type bytes as they came
    std::optional<base::Error> end;
  };
  Replies ReadReplies() {
    Replies out;
    for (;;) {
      // Reading stops at the first failed type read, whose error goes to end.
      auto type = protocol::ReadMessageType(conn_);
      if (!type) {
        out.end = type.error();
        return out;
      }
      out.order.push_back(*type);
      switch (*type) {
        case protocol::kMsgHeartbeat:
          out.heartbeats++;
          break;
        case protocol::kMsgChunkAck: {
          auto v = protocol::ReadI64(conn_);
          // A cut-off payload ends reading without setting end.
          if (!v) return out;
          out.chunk_acks.push_back(*v);
          break;
        }
        case protocol::kMsgTransferAck: {
          auto files = protocol::ReadI32(conn_);
          auto bytes = protocol::ReadI64(conn_);
          if (!files || !bytes) return out;
          out.ack = protocol::TransferAck{*files, *bytes};
          break;
        }
        case protocol::kMsgError: {
          auto text = protocol::ReadError(conn_);
          if (!text) return out;
          out.error = *text;
          break;
        }
        // An unknown type stops reading and is recorded in end, so tests can see what the receiver
        // sent.
        default:
          out.end = base::Error("unexpected reply type " + std::to_string(*type));
          return out;
      }
    }
  }

 private:
  net::Conn& conn_;
};

}  // namespace quorvale::transfer::testutil
