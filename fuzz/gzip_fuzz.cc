// Arbitrary bytes as a gzip envelope, with a small output bound.
#include "protocol/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)quorvale::protocol::GzipDecompress({data, size}, 1 << 20);
  return 0;
}
