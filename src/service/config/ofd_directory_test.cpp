/*
 * Tests the directory's lookup rules, the ticket QR text that each built-in consumer address
 * produces, the survival of snapshots across replacement, and the Base64 helpers that the stored
 * hosts use.
 */
#include "service/config/ofd_directory.h"

#include <gtest/gtest.h>

#include "cashregister/engine/trade_operation.h"
#include "cashregister/proto/proto_convert.h"
#include "foundation/core/json_mapper.h"
#include "foundation/core/utils.h"

namespace korvane {
namespace {

TEST(OfdDirectory, LookupByUid) {
  TOfdDirectory d;
  // With no entries, the empty-uid shortcut does not apply, so the lookup throws.
  EXPECT_THROW(d.GetOFDByUID(""), EResultError);  // empty directory
  d.SetDefaultOFDList();
  EXPECT_EQ(d.GetOFDByUID("").name, "Telmarin");
  // A lower-case uid matches the upper-case stored one.
  EXPECT_EQ(d.GetOFDByUID("4c49a0cb1dd4413387f6e6199cbb1b2a").name, "Telmarin - test");
  try {
    // One character short of the first uid: lookup needs a whole match, so this fails with code
    // 78.
    d.GetOFDByUID("76A41602F148468EA85FA0ECBA8B4BB");
    FAIL();
  } catch (const EResultError& e) {
    EXPECT_EQ(e.HelpContext(), 78);
  }
  const auto first = d.GetOFDByUID("");
  EXPECT_EQ(first.port, 7777);
  EXPECT_EQ(first.vendorIdPrefix, "TLM");
  EXPECT_EQ(Base64Decode(first.host), "ofd.invalid");
  EXPECT_TRUE(first.proxy.isActual());
  EXPECT_FALSE(d.GetOFDByUID("4C49A0CB1DD4413387F6E6199CBB1B2A").proxy.isActual());
}

// The built-in consumer addresses take the check text's own "/": no "//?&i=" on any receipt.
TEST(OfdDirectory, DefaultConsumerAddressesGiveTheCheckTextItsFormat) {
  TOfdDirectory d;
  d.SetDefaultOFDList();
  for (const TOfdRecord& ofd : *d.Snapshot()) {
    SCOPED_TRACE(ofd.name);
    TCashRegister reg;
    // Each register gets the entry and an offline ticket dated 2024-05-01 09:05:07, which appears
    // in the QR text as t=20240501T090507.
    reg.SetOFD(ofd);
    proto::message::TRequest request;
    request.set_command(proto::message::COMMAND_TICKET);
    SetProtoDateTime(*request.mutable_ticket()->mutable_date_time(),
                     EncodeDateTime({2024, 5, 1, 9, 5, 7, 0}));
    proto::message::TResponse response;
    BuildOfflineTicket(reg, request, response);
    EXPECT_EQ(response.ticket().qr_code(),
              ofd.consumerAddress + "/?&i=1001&f=&s=0.00&t=20240501T090507");
    EXPECT_EQ(response.ticket().qr_code().find("//?"), std::string::npos);
  }
}

TEST(OfdDirectory, SnapshotsSurviveReplacement) {
  TOfdDirectory d;
  d.AddOFD("A", "one", "10.0.0.1", 1, "AAA", "", {});
  // Holds the old list. ClearOFDList and AddOFD install new vectors, so this snapshot still shows
  // one entry named "one".
  const auto before = d.Snapshot();
  d.ClearOFDList();
  d.AddOFD("B", "two", "10.0.0.2", 2, "BBB", "", {});
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ(before->front().name, "one");
  EXPECT_EQ(d.GetOFDByUID("").name, "two");
  EXPECT_EQ(d.Snapshot()->front().host, "MTAuMC4wLjI=");
  // The JSON form peers exchange keeps the encoded fields as they are.
  EXPECT_EQ(ToJson(d.Snapshot()->front()),
            R"({"uid":"B","name":"two","host":"MTAuMC4wLjI=","port":2,"vendorIdPrefix":"BBB",)"
            R"("consumerAddress":"","proxy":{"host":"","port":0,"username":"","password":""}})");
}

TEST(Base64, RoundTripAndErrors) {
  for (std::string s : {"", "a", "ab", "abc", "abcd", "Ж"})
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  // A length that is not a multiple of 4 is rejected, and so is a character outside the alphabet
  // ("*").
  EXPECT_THROW(Base64Decode("abc"), std::invalid_argument);
  EXPECT_THROW(Base64Decode("a*c="), std::invalid_argument);
}

}  // namespace
}  // namespace korvane
