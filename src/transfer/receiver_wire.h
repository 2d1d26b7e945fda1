// The FileStart body as the receiver reads it.
#pragma once

#include "base/io.h"
#include "base/result.h"
#include "protocol/messages.h"

namespace quorvale::transfer {

// The body of a FileStart (type byte already read).
base::Result<protocol::FileStart> readFileStartBody(base::Reader& r);

}  // namespace quorvale::transfer
