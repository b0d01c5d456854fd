// For tests: the result code a call fails with.
#pragma once

#include <exception>
#include <functional>

#include "foundation/core/result_codes.h"

namespace korvane {

// -1 when the call does not fail, so that a failure carrying code 0 is not taken for success.
inline int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return GetHelpContext(e);
  }
  return -1;
}

}  // namespace korvane
