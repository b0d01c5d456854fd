// The keys of a stored register that decide who may see it, read from its stored text without
// building the object: GetKKMList reads every row but maps only the rows it lists.
#pragma once

#include <cstdint>
#include <string_view>

#include "cashregister/journal/cash_register_operator.h"
#include "foundation/db/db.h"

namespace korvane {

struct TRegisterVisibilityKeys {
  std::int64_t ofd_id = 0;
  std::int64_t owner_id = 0;
  TBindings bindings;
};

// The top-level "ofd_id", "owner_id" and "bindings" (keys in any letter case; the last of a
// repeated key counts). False when the text is not one JSON object.
bool ReadRegisterVisibilityKeys(std::string_view text, TRegisterVisibilityKeys& out);

// The stored text of a row's "Object" column, without a copy where the driver gave text.
std::string_view ObjectText(const TDBRow& row, std::string& copy);

// Whether the operator may see the register of row `id`: it owns it, or either side lists the
// other.
bool VisibleTo(std::int64_t id, const TRegisterVisibilityKeys& keys,
               const TCashRegisterOperator& op);

}  // namespace korvane
