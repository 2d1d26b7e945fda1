/*
 * Decodes the body of a FileStart message by reading its fields from a base::Reader in a fixed
 * order: path string, 64-bit size, 64-bit modification time, 32-bit permissions, then 32-bit index
 * and total. The first read that fails ends decoding, and its error is returned unchanged.
 */
#include "transfer/receiver_wire.h"

#include "protocol/wire_io.h"

namespace quorvale::transfer {

base::Result<protocol::FileStart> readFileStartBody(base::Reader& r) {
  protocol::FileStart fs;
  // The read order must match the order the fields were written, because nothing in the stream
  // marks where one field ends and the next begins.
  auto path = protocol::readString(r);
  if (!path) return base::Fail(path.error());
  fs.Path = std::move(*path);
  auto size = protocol::ReadI64(r);
  if (!size) return base::Fail(size.error());
  fs.Size = *size;
  auto mtime = protocol::ReadI64(r);
  if (!mtime) return base::Fail(mtime.error());
  fs.ModTime = *mtime;
  auto perm = protocol::ReadU32(r);
  if (!perm) return base::Fail(perm.error());
  fs.Permissions = *perm;
  auto index = protocol::ReadI32(r);
  if (!index) return base::Fail(index.error());
  fs.Index = *index;
  auto total = protocol::ReadI32(r);
  if (!total) return base::Fail(total.error());
  fs.Total = *total;
  return fs;
}

}  // namespace quorvale::transfer
