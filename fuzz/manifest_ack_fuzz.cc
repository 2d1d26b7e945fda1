// A peer's bytes where progress and the manifest acknowledgement are expected.
#include "protocol/messages.h"
#include "protocol/test_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorvale::protocol::testing::MemReader r({data, data + size});
  (void)quorvale::protocol::ReadManifestAck(r, [](const auto&) {});
  // The record parser alone, on raw bytes.
  (void)quorvale::protocol::readManifestAckV2({data, size});
  return 0;
}
