// A peer's bytes where progress and the manifest acknowledgement are
// expected; the record parser alone on the raw bytes; and those bytes as the
// record of a well-formed envelope, which must decode exactly as they do
// from memory.
#include <cstdlib>

#include "fuzz_envelope.h"
#include "protocol/messages.h"
#include "protocol/test_streams.h"

namespace p = quorvale::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p::testing::MemReader raw({data, data + size});
  (void)p::ReadManifestAck(raw, [](const auto&) {});

  const auto whole = p::readManifestAckV2({data, size});
  const auto msg = quorvale::fuzz::EnvelopeOf(p::kMsgManifestAckV2, {data, size});
  p::testing::MemReader r(msg, 5);
  const auto streamed = p::ReadManifestAck(r, nullptr, quorvale::fuzz::WithoutMemoryLimit());
  if (!quorvale::fuzz::SameOutcome(streamed, whole)) std::abort();
  if (streamed) {
    if (streamed->TotalFiles != whole->TotalFiles || streamed->SkipBitmap != whole->SkipBitmap ||
        streamed->SkippedSize != whole->SkippedSize || streamed->Hostname != whole->Hostname ||
        streamed->ResumeEntries.size() != whole->ResumeEntries.size()) {
      std::abort();
    }
    for (size_t i = 0; i < whole->ResumeEntries.size(); ++i) {
      if (streamed->ResumeEntries[i].Index != whole->ResumeEntries[i].Index ||
          streamed->ResumeEntries[i].Offset != whole->ResumeEntries[i].Offset) {
        std::abort();
      }
    }
  }
  return 0;
}
