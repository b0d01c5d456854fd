// How deep JSON may nest, for every reader of a request and for TryParseJson: deeper text is not
// read. One bound, so that no reader sees less of a request than another.
#pragma once

#include <cstddef>

namespace korvane {

inline constexpr std::size_t kMaxJsonDepth = 32;

}  // namespace korvane
