/*
 * Tests the codec's presence rules, its encoding failures, its tolerant and strict decoding, the
 * dropping of unknown fields and unlisted enumeration numbers, and its element limits. Wire bytes
 * are built by hand with Hex, FromHex, Entry and Ad, and results are compared as hex text.
 * Messages are built through Fill, Add and MarkPresent or through the generated accessors, so each
 * test shows which step makes a part present. Several tests decode into the same message again, so
 * each decode has to replace what the earlier one left.
 */
#include "cashregister/proto/proto_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>

#include "cashregister/proto/message.pb.h"
#include "cashregister/proto/proto_convert.h"
#include "wire_bytes.h"

namespace korvane {
namespace {

using proto::common::TKeyValuePair;
using proto::common::TTicketAdInfo;
using proto::message::TRequest;
using proto::message::TResponse;
using proto::service::TServiceRequest;
using proto::service::TServiceResponse;

// Writes each byte as two upper-case digits with one space between bytes, so a byte 0xAB followed
// by 0x01 gives "AB 01", the form the expected strings use.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string FromHex(std::string_view hex) {
  std::string out;
  // Reads two-digit groups and skips spaces, so "08 05" and "0805" give the same two bytes; a lone
  // last digit is ignored by the loop bound, and a non-hex pair makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// One length-delimited entry of field `number`.
std::string Entry(int number, const std::string& payload) {
  // The key and the length each take one byte here, so this holds only for field numbers up to 15
  // and payloads under 128 bytes; longer payloads in the hostile test go through WireEntry.
  std::string out(1, static_cast<char>(number << 3 | 2));
  out += static_cast<char>(payload.size());
  return out + payload;
}

// The smallest ticket that encodes: every required part present.
void FillTicket(proto::ticket::TTicketRequest& t) {
  using T = proto::ticket::TTicketRequest;
  // Each sub-message is filled first and then marked, because Fill does not mark and an unmarked
  // required part would make the ticket fail to encode.
  t.set_operation(proto::common::OPERATION_SELL);
  SetProtoDateTime(Fill<proto::common::TDateTime>(t, T::kDateTimeFieldNumber),
                   EncodeDateTime({2024, 5, 1, 10, 20, 30, 0}));
  MarkPresent(t, T::kDateTimeFieldNumber);
  Fill<proto::common::TOperator>(t, T::kOperatorFieldNumber).set_code(7);
  MarkPresent(t, T::kOperatorFieldNumber);
  // The domain tag is only marked, with nothing filled in it, which is enough for it to count as
  // present.
  MarkPresent(t, T::kDomainFieldNumber);
  auto& amounts = Fill<proto::ticket::TAmounts>(t, T::kAmountsFieldNumber);
  SetProtoMoney(Fill<proto::common::TMoney>(amounts, proto::ticket::TAmounts::kTotalFieldNumber),
                TMoney{30000});
  MarkPresent(amounts, proto::ticket::TAmounts::kTotalFieldNumber);
  MarkPresent(t, T::kAmountsFieldNumber);
}

// build makes a fresh message each time it runs, so no case sees another's marks or content.
struct TEncodeCase {
  const char* name;
  std::function<std::unique_ptr<TProtoMessage>()> build;
  const char* hex;
};

TEST(ProtoCodec, EncodesExactlyWhatIsPresent) {
  const TEncodeCase cases[] = {
      {"new service request", [] { return NewMessage<TServiceRequest>(); }, "38 01"},
      {"command only",
       [] {
         auto r = NewMessage<TRequest>();
         r->set_command(proto::message::COMMAND_INFO);
         return r;
       },
       "08 05"},
      {"service filled but not marked",
       [] {
         auto r = NewMessage<TRequest>();
         r->set_command(proto::message::COMMAND_INFO);
         // The marker is set inside a service that is filled but not marked, so the expected bytes
         // match the command-only case.
         Fill<TServiceRequest>(*r, TRequest::kServiceFieldNumber).set_marker(9);
         return r;
       },
       "08 05"},
      {"service with an empty reg_info",
       [] {
         auto r = NewMessage<TRequest>();
         r->set_command(proto::message::COMMAND_INFO);
         auto& s = Fill<TServiceRequest>(*r, TRequest::kServiceFieldNumber);
         // reg_info is marked with nothing set in it, and the service is marked after it; both
         // marks are needed for either to appear.
         MarkPresent(s, TServiceRequest::kRegInfoFieldNumber);
         MarkPresent(*r, TRequest::kServiceFieldNumber);
         return r;
       },
       "08 05 32 04 38 01 62 00"},
      {"marked empty list, unmarked element (its missing version is not checked)",
       [] {
         auto s = NewMessage<TServiceRequest>();
         // The list is marked but holds no elements, while the ad list has an element but no mark;
         // the result matches a bare new request, so an unmarked list's elements are neither
         // written nor checked for required fields.
         MarkPresent(*s, TServiceRequest::kAuxiliaryFieldNumber);
         auto& ad = Add<TTicketAdInfo>(*s, TServiceRequest::kTicketAdInfosFieldNumber);
         ad.set_type(proto::common::TICKET_AD_ORG);
         return s;
       },
       "38 01"},
      {"elements marked after adding",
       [] {
         auto s = NewMessage<TServiceRequest>();
         auto& ad = Add<TTicketAdInfo>(*s, TServiceRequest::kTicketAdInfosFieldNumber);
         ad.set_type(proto::common::TICKET_AD_ORG);
         ad.set_version(2);
         // The mark is set after the element is filled, which shows that the order of filling and
         // marking does not matter.
         MarkPresent(*s, TServiceRequest::kTicketAdInfosFieldNumber);
         return s;
       },
       "32 04 08 01 10 02 38 01"},
      {"empty text is present",
       [] {
         auto p = NewMessage<TKeyValuePair>();
         // An empty text counts as set, so it is written with a zero length rather than left out.
         p->set_key("");
         return p;
       },
       "0A 00"},
      {"markup line carries tags 1 and 4 only",
       [] {
         auto item = NewMessage<proto::ticket::TItem>();
         item->set_type(proto::ticket::ITEM_TYPE_MARKUP);
         auto& m = Fill<proto::ticket::TModifier>(*item, proto::ticket::TItem::kMarkupFieldNumber);
         // mutable_sum fills and marks in one step, so only the modifier's own tag needs
         // MarkPresent.
         SetProtoMoney(*m.mutable_sum(), TMoney{15000});
         MarkPresent(*item, proto::ticket::TItem::kMarkupFieldNumber);
         return item;
       },
       "08 03 22 06 12 04 08 01 10 32"},
      {"nomenclature tax: taxation type before tax type",
       [] {
         auto t = NewMessage<proto::nomenclature::TTax>();
         t->set_taxation_type(101);
         t->set_tax_type(proto::common::TAX_TYPE_VAT);
         t->set_tax_percent(12000);
         return t;
       },
       "08 65 10 64 18 E0 5D"},
  };
  // Encode(*m) without an output string throws on failure, so a case that cannot be encoded stops
  // the test instead of giving a wrong comparison.
  for (const auto& c : cases) {
    auto m = c.build();
    EXPECT_EQ(Hex(Encode(*m)), c.hex) << c.name;
  }
}

// innermost is the message name the error must carry, which is the deepest message that lacks a
// required tag rather than the top one.
struct TFailCase {
  const char* name;
  std::function<std::unique_ptr<TProtoMessage>()> build;
  const char* innermost;
};

TEST(ProtoCodec, EncodingFailsNamingTheInnermostMessageAndWritesNothing) {
  const TFailCase cases[] = {
      {"ticket amounts without total",
       [] {
         auto r = NewMessage<TRequest>();
         r->set_command(proto::message::COMMAND_TICKET);
         auto& t = Fill<proto::ticket::TTicketRequest>(*r, TRequest::kTicketFieldNumber);
         FillTicket(t);
         // Only the total inside an otherwise complete ticket is unmarked, so the error has to
         // name TAmounts and not TRequest or TTicketRequest.
         MarkPresent(*t.mutable_amounts(), proto::ticket::TAmounts::kTotalFieldNumber, false);
         MarkPresent(*r, TRequest::kTicketFieldNumber);
         return r;
       },
       "TAmounts"},
      {"tax without percent inside a line",
       [] {
         auto t = NewMessage<proto::ticket::TTicketRequest>();
         FillTicket(*t);
         // add_items and mutable_commodity mark as they fill, so the line and its commodity are
         // present; only the tax, which has no percent, is incomplete.
         auto* c = t->add_items()->mutable_commodity();
         t->mutable_items(0)->set_type(proto::ticket::ITEM_TYPE_COMMODITY);
         c->set_section_code("1");
         c->set_quantity(1000);
         SetProtoMoney(*c->mutable_price(), TMoney{10000});
         SetProtoMoney(*c->mutable_sum(), TMoney{10000});
         auto* tax = c->add_taxes();
         tax->set_tax_type(100);
         tax->set_is_in_total_sum(true);
         SetProtoMoney(*tax->mutable_sum(), TMoney{1071});
         return t;
       },
       "TTax"},
      {"date and time filled but not marked",
       [] {
         // The date and time are filled but their tags are not marked, so TDateTime itself lacks
         // its required parts even though its children are complete.
         auto dt = NewMessage<proto::common::TDateTime>();
         auto& d = Fill<proto::common::TDate>(*dt, proto::common::TDateTime::kDateFieldNumber);
         d.set_year(2024);
         d.set_month(1);
         d.set_day(1);
         auto& t = Fill<proto::common::TTime>(*dt, proto::common::TDateTime::kTimeFieldNumber);
         t.set_hour(1);
         t.set_minute(2);
         return dt;
       },
       "TDateTime"},
      {"request without command", [] { return NewMessage<TRequest>(); }, "TRequest"},
      {"offline period without end",
       [] {
         auto s = NewMessage<TServiceRequest>();
         auto& p =
             Fill<proto::service::TOfflinePeriod>(*s, TServiceRequest::kOfflinePeriodFieldNumber);
         SetProtoDateTime(*p.mutable_begin_time(), TDateTime{});
         MarkPresent(*s, TServiceRequest::kOfflinePeriodFieldNumber);
         return s;
       },
       "TOfflinePeriod"},
  };
  for (const auto& c : cases) {
    auto m = c.build();
    // A sentinel value, so the test can show that a failed Encode leaves the output string as it
    // was.
    std::string out = "untouched";
    // Standard error is captured because the codec must write nothing there, not even on a
    // failure.
    testing::internal::CaptureStderr();
    try {
      Encode(*m, out);
      ADD_FAILURE() << c.name << ": encoded";
    } catch (const EProtoError& e) {
      EXPECT_EQ(e.what(),
                "Saving " + std::string(c.innermost) + ": not all required fields have been set")
          << c.name;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(out, "untouched") << c.name;
  }
}

// Ads: the first and third complete, the second without its required text.
std::string ThreeAdsOneBroken() {
  return Entry(1, Entry(1, FromHex("08 00 10 01")) + Entry(2, "a")) +
         Entry(1, Entry(1, FromHex("08 01 10 02"))) +
         Entry(1, Entry(1, FromHex("08 02 10 03")) + Entry(2, "c"));
}

std::string Envelope(const std::string& service) {
  return FromHex("08 01") + Entry(2, FromHex("08 00")) + Entry(6, service);
}

TEST(ProtoCodec, TolerantListsDropBrokenElementsStrictOnesFail) {
  TResponse r;
  // The broken middle ad is dropped and the other two are kept in their order, instead of the
  // whole answer failing.
  Decode(r, Envelope(ThreeAdsOneBroken()));
  ASSERT_EQ(r.service().ticket_ads_size(), 2);
  EXPECT_EQ(r.service().ticket_ads(0).text(), "a");
  EXPECT_EQ(r.service().ticket_ads(1).text(), "c");
  // The list counts as present because decoding met it, even though one element was dropped.
  EXPECT_TRUE(IsPresent(r.service(), TServiceResponse::kTicketAdsFieldNumber));

  // Every element broken: the list is still present, and encodes to nothing.
  Decode(r, Envelope(Entry(1, Entry(2, "x")) + Entry(1, FromHex("0A 05 08"))));
  EXPECT_EQ(r.service().ticket_ads_size(), 0);
  EXPECT_TRUE(IsPresent(r.service(), TServiceResponse::kTicketAdsFieldNumber));
  EXPECT_EQ(Hex(Encode(r)), "08 01 12 02 08 00 32 00");

  // A tolerant list deep inside the envelope: a section without its code is dropped.
  const std::string zero = FromHex("08 00 10 00");  // a money or time of zeros
  // A date-time message of complete fields, used inside the report so that only the sections list
  // differs.
  const std::string date_time = Entry(1, FromHex("08 E8 0F 10 01 18 01")) + Entry(2, zero);
  const std::string zx = Entry(1, date_time) + FromHex("10 05") +
                         Entry(3, Entry(2, FromHex("08 02 10 01") + Entry(3, zero))) +
                         Entry(3, Entry(1, "7")) + Entry(13, zero) +
                         Entry(14, Entry(1, zero) + FromHex("10 00"));
  Decode(r,
         FromHex("08 03") + Entry(2, FromHex("08 00")) + Entry(4, FromHex("08 01") + Entry(2, zx)));
  // Of the two sections, the one without its code is dropped, so the tolerant rule also holds
  // inside the report branch.
  ASSERT_EQ(r.report().zx_report().sections_size(), 1);
  EXPECT_EQ(r.report().zx_report().sections(0).section_code(), "7");
  EXPECT_EQ(r.report().zx_report().shift_number(), 5u);

  // Lists and messages outside the tolerant set still fail the whole decode, each with the
  // innermost failing message named.
  struct {
    const char* name;
    std::string bytes;
    const char* error;
  } failures[] = {
      {"strict auxiliary element without key",
       Envelope(Entry(1, Entry(1, FromHex("08 00 10 01")) + Entry(2, "a")) + FromHex("F2 01 03") +
                Entry(2, "v")),
       "Loading TKeyValuePair: not all required fields have been loaded"},
      {"taxation binding without taxation type", Envelope(Entry(3, "")),
       "Loading TBindedTaxation: not all required fields have been loaded"},
      {"answer without result", FromHex("08 01"),
       "Loading TResponse: not all required fields have been loaded"},
      {"truncated entry", FromHex("08 01 12 05 08"), "Loading TResponse: malformed data"},
  };
  for (const auto& f : failures) {
    testing::internal::CaptureStderr();
    try {
      Decode(r, f.bytes);
      ADD_FAILURE() << f.name << ": decoded";
    } catch (const EProtoError& e) {
      EXPECT_STREQ(e.what(), f.error) << f.name;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << f.name;
  }
}

TEST(ProtoCodec, UnknownFieldsAndUnlistedNumbersAreNotKept) {
  // Field 99 at the top, field 15 inside service, and domain type 9, which the enumeration lacks.
  const std::string unknown = FromHex("98 06 07");
  TRequest r;
  Decode(r, FromHex("08 05") + unknown + Entry(6, FromHex("38 01") + Entry(15, "xy")));
  EXPECT_EQ(Hex(Encode(r)), "08 05 32 02 38 01");
  // Gone from the decoded message itself, not only from our encoding of it.
  EXPECT_EQ(Hex(r.SerializePartialAsString()), "08 05 32 02 38 01");

  // The same inside an answer that takes the element-by-element path (a broken ad).
  TResponse a;
  // The broken ad sends the answer down the element-by-element path, and unknown fields at the top
  // and inside the service must be dropped there too.
  Decode(a, Envelope(unknown + ThreeAdsOneBroken()) + unknown);
  EXPECT_EQ(Hex(a.SerializePartialAsString()),
            Hex(Envelope(Entry(1, Entry(1, FromHex("08 00 10 01")) + Entry(2, "a")) +
                         Entry(1, Entry(1, FromHex("08 02 10 03")) + Entry(2, "c")))));

  proto::ticket::TDomain d;
  // The number 9 is not listed in the domain enumeration, so the field stays unset and the message
  // encodes to nothing.
  Decode(d, FromHex("08 09"));
  EXPECT_FALSE(d.has_type());
  EXPECT_EQ(Encode(d), "");

  // A tax type no enumeration lists survives decoding and encoding again.
  const std::string tax = FromHex("08 65 10 64 18 E0 5D 22 04 08 01 10 00 28 01");
  proto::ticket::TTax t;
  Decode(t, tax);
  // tax_type is held as a plain number, as set_tax_type(100) above also shows, so an unlisted
  // value is kept rather than dropped.
  EXPECT_EQ(t.tax_type(), 101);
  EXPECT_EQ(Hex(Encode(t)), Hex(tax));
}

TEST(ProtoCodec, PresenceIsWhatTheBuilderMarks) {
  TRequest r;
  r.set_command(proto::message::COMMAND_INFO);
  auto& s = Fill<TServiceRequest>(r, TRequest::kServiceFieldNumber);
  // Fill applies the creation default even though it does not mark the service.
  EXPECT_TRUE(s.get_reg_info());  // the creation default
  EXPECT_FALSE(IsPresent(r, TRequest::kServiceFieldNumber));
  s.set_marker(5);
  MarkPresent(r, TRequest::kServiceFieldNumber);
  EXPECT_EQ(Hex(Encode(r)), "08 05 32 04 38 01 48 05");

  // Clearing the mark keeps the content out of the encoding but in place.
  MarkPresent(r, TRequest::kServiceFieldNumber, false);
  EXPECT_EQ(Hex(Encode(r)), "08 05");
  EXPECT_EQ(r.service().marker(), 5u);

  // A copy holds only what was present.
  TRequest copy;
  // Copy goes through Encode and Decode, so the unmarked service does not reach the copy, and the
  // copy's service reads as default.
  Copy(copy, r);
  EXPECT_FALSE(copy.has_service());
  EXPECT_EQ(copy.service().marker(), 0u);

  // Decoding into a used message leaves nothing of the unmarked content behind.
  Decode(r, FromHex("08 05 32 02 38 01"));
  EXPECT_TRUE(r.has_service());
  EXPECT_FALSE(r.service().has_marker());

  // Lists: elements alone do not mark; a mark stands even with no elements.
  TServiceResponse a;
  Add<proto::common::TTicketAd>(a, TServiceResponse::kTicketAdsFieldNumber);
  EXPECT_FALSE(IsPresent(a, TServiceResponse::kTicketAdsFieldNumber));
  EXPECT_FALSE(IsPresent(a, TServiceResponse::kAuxiliaryFieldNumber));
  MarkPresent(a, TServiceResponse::kAuxiliaryFieldNumber);
  EXPECT_TRUE(IsPresent(a, TServiceResponse::kAuxiliaryFieldNumber));
  // The empty ad element and the marked empty list do not break AllRequiredPresent, which looks
  // only at the response's own tags.
  EXPECT_TRUE(AllRequiredPresent(a));
  // A default key-value pair lacks its required key, so the check fails.
  EXPECT_FALSE(AllRequiredPresent(TKeyValuePair()));
}

// One ticket_ads entry made of the given info bytes and text.
std::string Ad(const char* info_hex, const std::string& text) {
  return Entry(1, Entry(1, FromHex(info_hex)) + Entry(2, text));
}

void FillAd(proto::common::TTicketAd& ad, const std::string& text) {
  // mutable_info fills and marks, so the ad's info is present without a MarkPresent call.
  ad.mutable_info()->set_type(proto::common::TICKET_AD_OFD);
  ad.mutable_info()->set_version(1);
  ad.set_text(text);
}

// List presence is kept beside the message, never in it: the library's own serializer sends
// nothing of it, and a generated add_x() marks the list as it says.
TEST(ProtoCodec, ListPresenceStaysOutOfTheMessage) {
  using SR = TServiceResponse;
  SR a;
  MarkPresent(a, SR::kAuxiliaryFieldNumber);  // present although empty
  FillAd(Add<proto::common::TTicketAd>(a, SR::kTicketAdsFieldNumber), "a");  // not marked
  EXPECT_TRUE(IsPresent(a, SR::kAuxiliaryFieldNumber));
  EXPECT_FALSE(IsPresent(a, SR::kTicketAdsFieldNumber));
  // A marked but empty list writes no bytes, and the unmarked ad list is left out, so the encoding
  // is empty.
  EXPECT_EQ(Hex(Encode(a)), "");
  // Marks are not kept as unknown fields of the message.
  EXPECT_TRUE(a.unknown_fields().empty());
  // The library knows nothing of the marks: it writes the element, and nothing else.
  EXPECT_EQ(Hex(a.SerializePartialAsString()), Hex(Ad("08 00 10 01", "a")));

  // A decoded answer whose ads all broke: the list is present, the message holds no extra entry.
  TResponse r;
  Decode(r, Envelope(Entry(1, Entry(2, "x"))));
  EXPECT_TRUE(IsPresent(r.service(), SR::kTicketAdsFieldNumber));
  // The decoded message holds nothing beyond what Encode writes, so the library serializer and the
  // codec agree byte for byte.
  EXPECT_EQ(Hex(r.SerializePartialAsString()), Hex(Encode(r)));
  EXPECT_EQ(Hex(r.SerializePartialAsString()), "08 01 12 02 08 00 32 00");

  // Add<> without a mark, then the generated add_x(), which marks: both elements go out.
  SR b;
  FillAd(Add<proto::common::TTicketAd>(b, SR::kTicketAdsFieldNumber), "a");
  // add_ticket_ads marks the list, and that mark also covers the element added earlier through Add
  // without one.
  FillAd(*b.add_ticket_ads(), "b");
  EXPECT_TRUE(IsPresent(b, SR::kTicketAdsFieldNumber));
  EXPECT_EQ(Hex(Encode(b)), Hex(Ad("08 00 10 01", "a") + Ad("08 00 10 01", "b")));

  // A mark is the message's own: a message made later at the same place does not inherit it.
  alignas(SR) unsigned char place[sizeof(SR)];
  // The second message is built at the address of the destroyed first, so this checks that a mark
  // does not follow the address.
  auto* first = new (place) SR;
  MarkPresent(*first, SR::kAuxiliaryFieldNumber);
  first->~SR();
  auto* second = new (place) SR;
  EXPECT_FALSE(IsPresent(*second, SR::kAuxiliaryFieldNumber));
  second->~SR();
}

// Two entries of one sub-message merge, as the library's parser merges them, whether or not a
// broken element sends the answer down the element-by-element path.
TEST(ProtoCodec, RepeatedSubMessageEntriesMergeOnEveryPath) {
  const std::string one = Ad("08 00 10 01", "a"), two = Ad("08 02 10 03", "c");
  const std::string broken = Entry(1, Entry(1, FromHex("08 01 10 02")));
  const std::string head = FromHex("08 01") + Entry(2, FromHex("08 00"));
  TResponse plain, with_broken;
  Decode(plain, head + Entry(6, one) + Entry(6, two));
  // The broken element sits inside the first of two service entries; the answer must still merge
  // both entries and keep both good ads.
  Decode(with_broken, head + Entry(6, one + broken) + Entry(6, two));
  ASSERT_EQ(plain.service().ticket_ads_size(), 2);
  ASSERT_EQ(with_broken.service().ticket_ads_size(), 2);
  EXPECT_EQ(with_broken.service().ticket_ads(1).text(), "c");
  EXPECT_EQ(Hex(Encode(plain)), Hex(Encode(with_broken)));
}

using fakes::WireEntry;

// A hostile answer within the frame limit: millions of ads keep a handful, millions of other
// elements are refused before anything is built for them.
TEST(ProtoCodec, HostileAnswersAreCheap) {
  std::string many_broken, many_good;
  // A million empty ads, each broken, come before the one good ad.
  for (int i = 0; i < 1'000'000; ++i) many_broken += FromHex("0A 00");  // empty ticket_ads
  const std::string good = Ad("08 00 10 01", "a");
  for (int i = 0; i < 200'000; ++i) many_good += good;
  const std::string head = FromHex("08 01") + Entry(2, FromHex("08 00"));
  TResponse r;
  Decode(r, head + WireEntry(6, many_broken + good));
  // The good ad lies beyond the entries that are read, so nothing is kept, yet the list still
  // counts as present.
  EXPECT_EQ(r.service().ticket_ads_size(), 0) << "only the first entries are read";
  EXPECT_TRUE(IsPresent(r.service(), TServiceResponse::kTicketAdsFieldNumber));
  Decode(r, head + WireEntry(6, many_good));
  // 200,000 good ads keep only the first 64.
  EXPECT_EQ(r.service().ticket_ads_size(), 64);

  // 200,000 sections of a report: refused as a whole.
  std::string sections;
  // Sections form a strict list, so going over the limit fails the whole answer instead of being
  // cut short.
  for (int i = 0; i < 200'000; ++i) sections += Entry(3, Entry(1, "7"));
  try {
    // Entry's one-byte length cannot hold payloads this large.
    Decode(r, head + WireEntry(4, FromHex("08 01") + WireEntry(2, sections)));
    ADD_FAILURE() << "decoded";
  } catch (const EProtoError& e) {
    EXPECT_STREQ(e.what(), "Loading TResponse: too many elements");
  }
}

TEST(ProtoCodec, CallerNumbersAreCheckedAgainstTheEnumeration) {
  // 127 is listed and 9 is not; -1 is not listed; 4 + 2^32 has 4 in its low 32 bits but is refused
  // by the range check before any narrowing.
  EXPECT_EQ(ProtoEnumFromNumber<proto::message::TOfdCommand>(127),
            proto::message::COMMAND_RESERVED);
  EXPECT_EQ(ProtoEnumFromNumber<proto::message::TOfdCommand>(9), std::nullopt);
  EXPECT_EQ(ProtoEnumFromNumber<proto::common::TPaymentTypeEnum>(-1), std::nullopt);
  EXPECT_EQ(ProtoEnumFromNumber<proto::common::TPaymentTypeEnum>(4LL + (1LL << 32)), std::nullopt);
}

}  // namespace
}  // namespace korvane
