// Endpoint tests over real HTTP: the service harness (service/testing/http_service.h) in a GoogleTest fixture
// with the requests the tests make again and again.
#pragma once

#include <gtest/gtest.h>

#include "service/testing/http_service.h"

namespace korvane::service_test {

// Gtest builds this fixture anew for each test, so every test starts its own service and fake OFD
// through h_, and the helpers post as the admin unless given another PIN.
class EndpointTest : public ::testing::Test {
 protected:
  // A register saved by the caller on the fake OFD.
  TAnswer SaveKKM(std::int64_t ofd_id, std::string_view pin = kAdminPin,
                  boost::json::object extra = {}) {
    boost::json::object body{{"ofd_id", ofd_id}, {"ofd_uid", kFakeOfdUid}};
    // Keys in extra overwrite ofd_id or ofd_uid, so a test can point the register at another OFD
    // entry.
    for (auto& [k, v] : extra) body[k] = v;
    return h_.Call("SaveKKM", Body(body), pin);
  }
  std::int64_t SavedID(std::int64_t ofd_id) {
    const TAnswer a = SaveKKM(ofd_id);
    EXPECT_EQ(a.code, 0) << a;
    // Gives 0 when the data is not an object; the failed EXPECT above shows the answer.
    return a.data.is_object() ? a.data.at("ID").to_number<std::int64_t>() : 0;
  }
  std::int64_t SaveOperator(std::string_view pin, int role, boost::json::array bindings = {},
                            std::string_view caller = kAdminPin) {
    // Saved by the caller's PIN. The new ID comes back under lowercase "id", unlike SaveKKM's
    // "ID".
    const TAnswer a = h_.Call("SaveOperator",
                              Body({{"name", "Op"},
                                    {"access_pin", pin},
                                    {"role", role},
                                    {"bindings", std::move(bindings)}}),
                              caller);
    EXPECT_EQ(a.code, 0) << a;
    return a.data.is_object() ? a.data.at("id").to_number<std::int64_t>() : 0;
  }
  // The ofd_ids GetKKMList answers the caller, in order.
  std::vector<std::int64_t> Listed(std::string_view pin, const std::string& body = "{}") {
    const TAnswer a = h_.Call("GetKKMList", body, pin);
    EXPECT_EQ(a.code, 0) << a;
    std::vector<std::int64_t> ids;
    // An answer whose data is not an array gives an empty list.
    if (a.data.is_array())
      for (const auto& r : a.data.as_array())
        ids.push_back(r.at("ofd_id").to_number<std::int64_t>());
    return ids;
  }
  boost::json::object StoredOperator(std::int64_t id) {
    // Asked with the admin PIN. It gives an empty object when no operator has that ID.
    const TAnswer a = h_.Call("GetOperatorList", "{}");
    if (a.data.is_array())
      for (const auto& o : a.data.as_array())
        if (o.at("ID").to_number<std::int64_t>() == id) return o.as_object();
    return {};
  }
  void Exec(const std::string& sql) {
    // Works straight on the service's database, for rows the endpoints cannot set up.
    auto connection = NewFDConnection(kKorvaneDBConnection);
    QueryExecSQL(*connection, sql);
  }

  TServiceHarness h_;
};

}  // namespace korvane::service_test
