// A peer's message stream as the receiver and sender dispatch it.
#include <vector>

#include "protocol/messages.h"
#include "protocol/test_streams.h"

namespace p = quorvale::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p::testing::MemReader r({data, data + size}, 3);
  std::vector<uint8_t> scratch(64);
  // At most 64 messages per input.
  for (int i = 0; i < 64; ++i) {
    auto type = p::ReadMessageType(r);
    if (!type) return 0;
    bool ok = true;
    switch (*type) {
      case p::kMsgFileStart:
        ok = p::ReadFileStart(r).has_value();
        break;
      case p::kMsgFileData: {
        auto len = p::ReadFileDataLength(r);
        // File data is read with a callback that discards each piece.
        ok = len && p::ReadFileDataContent(r, *len, scratch, [](auto) {
                      return quorvale::base::Ok();
                    }).has_value();
        break;
      }
      case p::kMsgFileEnd:
        ok = p::ReadFileEnd(r).has_value();
        break;
      case p::kMsgTransferComplete:
        ok = p::ReadTransferComplete(r).has_value();
        break;
      case p::kMsgError:
        ok = p::ReadError(r).has_value();
        break;
      case p::kMsgManifestProgress:
        ok = p::readManifestProgressBody(r).has_value();
        break;
      // An unknown type goes to the peer-error check and ends the input.
      default:
        (void)p::checkPeerError(*type, r, "FileStart");
        return 0;
    }
    // The first malformed message ends the input.
    if (!ok) return 0;
  }
  return 0;
}
