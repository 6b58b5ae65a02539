#pragma once
// Errors are values: operations that can fail return util::Result<T, E>.
#include <string>
#include <tl/expected.hpp>

namespace util {

template <class T, class E = std::string>
using Result = tl::expected<T, E>;

template <class E>
tl::unexpected<std::decay_t<E>> fail(E&& e) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

inline tl::unexpected<std::string> fail(const char* text) { return tl::unexpected<std::string>(std::string(text)); }

}  // namespace util
