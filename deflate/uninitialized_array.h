// An array left uninitialised, for buffers every element of which is written before it is
// read: what std::make_unique_for_overwrite gives, which not every standard library this
// builds with ships yet (LLVM's libc++ 14 does not).
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace deflate {

// `count` elements, default-initialised (left as they are, for the trivial types this is
// for). Throws std::bad_alloc.
template <typename T>
std::unique_ptr<T[]> make_uninitialized_array(std::size_t count) {
  static_assert(std::is_trivially_default_constructible_v<T>, "only for elements left unset");
  return std::unique_ptr<T[]>(new T[count]);
}

}  // namespace deflate
