// Request data: what a request's target and body mean before an endpoint sees them. The query
// and form parameters decoded, a GET's parameters as a JSON object, and the kind of a JSON
// text's top-level value (checked without building a DOM).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json_depth.h"

namespace korvane {

// One decoded query or form parameter. A parameter without "=" has an empty name and its whole
// text as value, so readers that skip empty names skip it.
struct TRestParam {
  std::string name;
  std::string value;
};

// The query parameters of "a=1&b=x+y" decoded: percent escapes and "+" as blank; a malformed
// escape is kept as it stands.
void DecodeParams(std::string_view text, std::vector<TRestParam>& out);

// The parameters with a name as a compact JSON object, each value typed by its text: integer,
// Boolean (a decimal number reads as whether it is nonzero), date-time, else text. A later
// parameter of the same name replaces an earlier one.
std::string ParamsToJson(const std::vector<TRestParam>& params);

enum class TJsonTop { invalid, object, array, other };

// The kind of the top-level value of a JSON text, or invalid.
TJsonTop ClassifyJson(std::string_view text);

// What one request's JSON may hold, so that the tree made of it is bounded whatever its size:
// nesting to kMaxJsonDepth, no list or object of more than kMaxRequestEntries entries (a
// ticket's items, a register's bindings) and no more than kMaxRequestValues values in all. A
// real ticket stays far below each.
inline constexpr std::size_t kMaxRequestEntries = 10'000;
inline constexpr std::size_t kMaxRequestValues = 200'000;

enum class TRequestShape { within, too_deep, too_large };

// How a JSON text stands to those bounds, read as a stream. Text that is not JSON is within
// them: it fails as such where it is read.
TRequestShape RequestShape(std::string_view text);

}  // namespace korvane
