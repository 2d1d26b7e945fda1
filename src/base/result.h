// Result<T>: a value or an Error. Status is Result<void>.
#pragma once

#include <tl/expected.hpp>

#include "base/error.h"

namespace quorvale::base {

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace quorvale::base
