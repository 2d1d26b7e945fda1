// A peer's bytes where the manifest is expected.
#include "protocol/messages.h"
#include "protocol/test_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorvale::protocol::testing::MemReader r({data, data + size}, 7);
  (void)quorvale::protocol::ReadManifest(r);
  return 0;
}
