// A peer's bytes where the manifest is expected; then the same bytes as the
// record of a well-formed envelope, which must decode exactly as they do
// from memory.
#include <cstdlib>

#include "fuzz_envelope.h"
#include "protocol/messages.h"
#include "protocol/test_streams.h"

namespace p = quorvale::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p::testing::MemReader raw({data, data + size}, 7);
  (void)p::ReadManifest(raw);

  const auto msg = quorvale::fuzz::EnvelopeOf(p::kMsgManifest, {data, size});
  p::testing::MemReader r(msg, 7);
  const auto streamed = p::ReadManifest(r, quorvale::fuzz::WithoutMemoryLimit());
  const auto whole = p::readManifestRecord({data, size});
  if (!quorvale::fuzz::SameOutcome(streamed, whole)) std::abort();
  if (streamed) {
    if (streamed->Hostname != whole->Hostname || streamed->Files.size() != whole->Files.size()) {
      std::abort();
    }
    for (size_t i = 0; i < whole->Files.size(); ++i) {
      const auto& a = streamed->Files[i];
      const auto& b = whole->Files[i];
      if (a.Path != b.Path || a.Size != b.Size || a.ModTime != b.ModTime ||
          a.Permissions != b.Permissions || a.IsDir != b.IsDir) {
        std::abort();
      }
    }
  }
  return 0;
}
