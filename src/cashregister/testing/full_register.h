// Test support shared by the register tests on every driver.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cashregister/journal/cash_register.h"
#include "cashregister/journal/register_table.h"
#include "foundation/db/db_helpers.h"

namespace korvane::kkm_test {

inline TMoney M(std::int64_t ten_thousandths) {
  return TMoney{ten_thousandths};
}

// A register with every stored field away from its zero value.
inline TCashRegister FullRegister() {
  TCashRegister r;
  r.ofd_id = 4242;
  r.ofd_token = 987654;
  r.ofd_uid = "ofd-uid-1";
  r.local_name = "Till 1";
  r.use_software_vpn = true;
  r.printer = {7, "Receipt printer", ptBluetooth};
  r.auto_withdraw_money = true;
  r.vat_certificate = {"A12", "0001234", true};
  r.bindings = {3, 5000000000};
  r.custom_data = boost::json::parse(R"({"note":"x","n":[1,2]})");
  r.ID = 12;
  r.is_offline = true;
  r.is_invalid_token = true;
  r.is_blocked = true;
  r.blocked_info = "blocked by OFD";
  r.ads_info = {{{proto::common::TICKET_AD_KKM, 3}, "Ad text"}};
  r.shift_state = ssOpened;
  r.shift_open_date = EncodeDateTime({2024, 5, 1, 9, 0, 0, 250});
  r.fr_shift_number = 17;
  r.shift_document_number = 4;
  r.owner_id = 2;
  r.offline_start_date = EncodeDateTime({2024, 5, 1, 10, 0, 0});
  r.offline_end_date = EncodeDateTime({2024, 5, 1, 11, 0, 0});
  r.offline_ticket_number = 1003;
  r.start_shift_non_nullable_sums = {M(10000), M(20000), M(30000), M(40000)};
  r.non_nullable_sums = {M(123456789), M(1), M(0), M(50005000)};
  r.vendor_id = "TLMS1000000001000";
  r.req_num = 65535;
  r.cash_sum = M(15005000);
  // Beyond what a double carries to the last decimal: the store must keep every digit.
  r.revenue = M(-12345678901234567);
  r.reg_info.org = {"Org", "Org street 1", "123456789012", 2, "47.11", 9};
  r.reg_info.pos = {"Shop", "Shop street 2"};
  r.reg_info.kkm = {"1", "T-2", "FNS-3", "TLMS1000000001000", "kkm-5"};
  r.last_success_connect = EncodeDateTime({2024, 5, 1, 12, 30, 0, 5});
  return r;
}

// Destroy saves while a connection is open (insert, then update of the same row) and drops the
// changes when the connection was closed first.
inline void StoreRoundTrip(const char* kDef) {
  auto LoadAll = [&] {
    auto conn = NewFDConnection(kDef);
    return DBObjectListLoad(conn, CashRegisterTableName.Get(), true);
  };
  TCashRegister r = FullRegister();
  r.ID = 0;  // never stored
  const std::string original = r.AsJSON();
  r.SetDBConnectionName(kDef);
  ASSERT_NE(r.GetFDConnection(), nullptr);
  r.Destroy();
  EXPECT_FALSE(r.IsAssigned());
  EXPECT_EQ(r.GetFDConnection(), nullptr);

  auto rows = LoadAll();
  ASSERT_EQ(rows.size(), 1u);
  TCashRegister loaded;
  loaded.FromJSON(rows[0]);
  ASSERT_GT(loaded.ID, 0);
  const std::int64_t id = loaded.ID;
  loaded.ID = 0;
  EXPECT_EQ(loaded.AsJSON(), original);  // every field, money and dates exact

  // A second save of the loaded register updates its row.
  loaded.ID = id;
  loaded.local_name = "Renamed";
  loaded.SetDBConnectionName(kDef);
  loaded.Destroy();
  rows = LoadAll();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("local_name").as_string(), "Renamed");
  EXPECT_EQ(rows[0].at("ID").to_number<std::int64_t>(), id);

  // Closing the connection first drops the changes.
  TCashRegister dropped;
  dropped.FromJSON(rows[0]);
  dropped.local_name = "Dropped";
  dropped.SetDBConnectionName(kDef);
  dropped.SetDBConnectionName("");
  EXPECT_EQ(dropped.GetFDConnection(), nullptr);
  dropped.Destroy();
  EXPECT_EQ(LoadAll()[0].at("local_name").as_string(), "Renamed");
}

}  // namespace korvane::kkm_test
