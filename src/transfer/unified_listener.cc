#include "transfer/unified_listener.h"

namespace quorvale::transfer {

UnifiedListener::~UnifiedListener() = default;

}  // namespace quorvale::transfer
