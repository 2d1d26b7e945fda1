/*
 * ReadFull and WriteAll loop over partial reads or writes until the buffer is done; ReadFull turns
 * ErrEOF after some bytes into ErrUnexpectedEOF.
 */
#include "base/io.h"

namespace quorvale::base {

Status ReadFull(Reader& r, Bytes buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = r.Read(buf.subspan(done));
    if (!n) {
      if (n.error().Is(ErrEOF) && done > 0) return Fail(ErrUnexpectedEOF);
      return Fail(n.error());
    }
    done += *n;
  }
  return Ok();
}

Status WriteAll(Writer& w, ConstBytes buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = w.Write(buf.subspan(done));
    if (!n) return Fail(n.error());
    done += *n;
  }
  return Ok();
}

}  // namespace quorvale::base
