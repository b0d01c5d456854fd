// Registers stored straight into the service's register table, for the tests and test programs
// that need rows to take.
#pragma once

#include <cstdint>

#include "cashregister/journal/cash_register.h"
#include "cashregister/journal/register_table.h"
#include "foundation/db/db_helpers.h"

namespace korvane::kkm_test {

// A register with the text SaveKKM gives a new one: its ofd_id, a token of its own, and its first
// document of the shift next.
inline TCashRegister NewStoredRegister(std::uint32_t ofd_id) {
  TCashRegister r;
  r.ofd_id = ofd_id;
  r.ofd_token = 1000 + ofd_id;
  r.shift_document_number = 1;
  return r;
}

// The register as given stored under a new row of the service's database, with its text alone
// (a lookup keys such a row, as it does one of an earlier version); the row's ID. The register
// keeps its own ID.
inline std::int64_t StoreUnkeyedRegister(TCashRegister& r) {
  r.SetDBConnectionName(kKorvaneDBConnection);
  const std::int64_t id = InsertUnkeyedRegisterRow(*r.GetFDConnection(), r.StoredRowText());
  r.SetDBConnectionName("");
  return id;
}

inline std::int64_t StoreUnkeyedRegister(std::uint32_t ofd_id) {
  TCashRegister r = NewStoredRegister(ofd_id);
  return StoreUnkeyedRegister(r);
}

}  // namespace korvane::kkm_test
