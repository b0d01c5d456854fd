// Request data: what a request's target and body mean before an endpoint sees them. The query
// and form parameters decoded, a GET's parameters as a JSON object, and the kind of a JSON
// text's top-level value (checked without building a DOM).
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace korvane
