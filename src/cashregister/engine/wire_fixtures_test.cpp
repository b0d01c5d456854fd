// The wire pinned by bytes made without the project's codec: a whole ticket request frame as the
// register sends it (header and body), and an X report answer the register must read. The bodies
// were written by hand from the schemas in proto/ (the text below) and encoded with
//   protoc --encode=proto.message.TRequest -I src src/cashregister/proto/message.proto
// (TResponse for the answer); the header bytes are written out from the frame layout.
#include "cashregister/engine/trade_operation.h"
#include "cashregister/engine/zx_report.h"
#include "cashregister/testing/message_text.h"
#include "cashregister/testing/tickets.h"

namespace korvane::kkm_test {
namespace {

using fakes::TOfdScript;

std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

/* The ticket request body:
command: COMMAND_TICKET
ticket {
  operation: OPERATION_SELL
  date_time { date { year: 2024 month: 5 day: 1 } time { hour: 13 minute: 45 second: 10 } }
  operator { code: 5 name: "Anna" }
  domain {}
  items {
    type: ITEM_TYPE_COMMODITY
    commodity {
      section_code: "1"
      quantity: 1000
      price { bills: 1000 coins: 0 }
      sum { bills: 1000 coins: 0 }
    }
  }
  payments { type: PAYMENT_CASH sum { bills: 1000 coins: 0 } }
  amounts {
    total { bills: 1000 coins: 0 }
    taken { bills: 1500 coins: 0 }
    change { bills: 500 coins: 0 }
  }
  fr_shift_number: 4
  shift_document_number: 2
}
service {
  offline_period {
    begin_time { date { year: 1970 month: 1 day: 1 } time { hour: 0 minute: 0 second: 0 } }
    end_time { date { year: 1970 month: 1 day: 1 } time { hour: 0 minute: 0 second: 0 } }
  }
  get_reg_info: true  # the schema's creation default
  reg_info {
    kkm {
      point_of_payment_number: ""
      terminal_number: ""
      fns_kkm_id: "FNS-77"
      serial_number: ""
      kkm_id: ""
    }
    org {
      title: ""
      address: ""
      inn: ""
      taxation_type: 0
      okved: ""
      tenantId: 0
    }
  }
}
*/
constexpr std::string_view kTicketRequestBody =
    "08011261080212110a0708e80f100518011206080d102d180a1a080805120441"
    "6e6e6122002a18080112141a013120e8072a0508e8071000320508e807100032"
    "090800120508e807100042150a0508e8071000120508dc0b10001a0508f40310"
    "0070047802324c22260a110a0708b20f10011801120608001000180012110a07"
    "08b20f100118011206080010001800380162200a100a0012001a06464e532d37"
    "3722002a00120c0a0012001a0020002a003000";

// The X report answer body, as text:
constexpr std::string_view kXReportAnswerText = R"pb(
  command: COMMAND_REPORT
  result { result_code: 0 result_text: "ok" }
  report {
    report: REPORT_X
    zx_report {
      date_time {
        date { year: 2024 month: 5 day: 1 }
        time { hour: 13 minute: 45 second: 10 }
      }
      shift_number: 4
      sections {
        section_code: "A"
        operations {
          operation: OPERATION_SELL
          count: 2
          sum { bills: 150 coins: 50 }
        }
      }
      total_result {
        operation: OPERATION_SELL
        count: 2
        sum { bills: 150 coins: 50 }
      }
      taxes {
        tax_type: 100
        percent: 12000
        operations {
          operation: OPERATION_SELL
          turnover { bills: 150 coins: 50 }
          sum { bills: 16 coins: 13 }
          turnover_without_tax { bills: 134 coins: 37 }
        }
      }
      ticket_operations {
        operation: OPERATION_SELL
        tickets_total_count: 9
        tickets_count: 2
        tickets_sum { bills: 150 coins: 50 }
        payments {
          payment: PAYMENT_CARD
          sum { bills: 150 coins: 50 }
          count: 2
        }
        offline_count: 1
      }
      money_placements {
        operation: MONEY_PLACEMENT_WITHDRAWAL
        operations_total_count: 3
        operations_count: 1
        operations_sum { bills: 20 coins: 0 }
      }
      cash_sum { bills: 12 coins: 34 }
      revenue {
        sum { bills: 5 coins: 6 }
        is_negative: true
      }
      non_nullable_sums {
        operation: OPERATION_SELL
        sum { bills: 99 coins: 1 }
      }
      open_shift_time {
        date { year: 2024 month: 5 day: 1 }
        time { hour: 8 minute: 0 second: 0 }
      }
      checksum: "0123456789ABCDEF0123456789ABCDEF"
    }
  }
)pb";
constexpr std::string_view kXReportAnswerBody =
    "08031206080012026f6b22d501080112d0010a110a0708e80f10051801120608"
    "0d102d180a10041a100a0141120b080210021a0508960110323a0b080210021a"
    "050896011032421d086410e05d1a160802120508960110321a040810100d2205"
    "0886011025521c080210091802220508960110322a0b08011205089601103218"
    "0230015a0c0801100318012204081410006a04080c102272080a040805100610"
    "017a0808021204086310018201110a0708e80f10051801120608081000180092"
    "0120303132333435363738394142434445463031323334353637383941424344"
    "4546";

class WireFixturesTest : public FiscalTest {};

TEST_F(WireFixturesTest, TicketRequestFrameIsByteForByteTheSchemasEncoding) {
  auto request = Ticket({.items = {{proto::ticket::ITEM_TYPE_COMMODITY, 1000}},
                         .payments = {{proto::common::PAYMENT_CASH, 1500}}});
  ASSERT_EQ(TradeOperation(reg_, request).ResultCode, 0);
  const auto frames = server_.Received();
  ASSERT_EQ(frames.size(), 1u);

  const std::string body = FromHex(kTicketRequestBody);
  const std::uint32_t size = 18 + static_cast<std::uint32_t>(body.size());
  // AppCode 0x81A2, version 202, Size, id 5150, token 777, ReqNum 11; all little endian.
  const std::string head =
      FromHex("a281ca00") +
      std::string{static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF), 0, 0} +
      FromHex(
          "1e140000"
          "09030000"
          "0b00");
  EXPECT_EQ(frames[0].head_bytes, head);
  EXPECT_EQ(frames[0].body, body);
}

TEST_F(WireFixturesTest, XReportAnswerIsReadAsTheSchemaSaysAndReturnedUnchanged) {
  TOfdScript answer;
  answer.body = FromHex(kXReportAnswerBody);
  server_.Push(answer);
  proto::report::TZXReport got;
  ASSERT_EQ(ZXReport(reg_, proto::report::REPORT_X, got).ResultCode, 0);

  // What the bytes hold, read by protobuf's own text parser from the text they were made of.
  proto::message::TResponse expected;
  ASSERT_TRUE(ParsePartial(std::string(kXReportAnswerText), &expected));
  EXPECT_TRUE(SameMessage(expected.report().zx_report(), got));
  // The journalled row keeps the answer.
  const auto rows = JournalRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].has_response);
}

// An answer's header written out byte by byte: AppCode, version, Size, id, token, ReqNum, each
// little endian. The X report request above goes out as request 11 of register 5150 (0x141E)
// with token 777; the answer hands out token 888 (0x378).
std::string AnswerHead(std::string_view app_code, std::string_view version, std::uint32_t size,
                       std::string_view id, std::string_view req_num) {
  return FromHex(app_code) + FromHex(version) +
         std::string{static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                     static_cast<char>((size >> 16) & 0xFF), static_cast<char>(size >> 24)} +
         FromHex(id) + FromHex("78030000") + FromHex(req_num);
}

TEST_F(WireFixturesTest, OnlyAnAnswerWhoseHeaderChecksIsTakenAndItsTokenWithIt) {
  const std::string body = FromHex(kXReportAnswerBody);
  const auto size = static_cast<std::uint32_t>(18 + body.size());
  // The answer is taken; else, whether its header checked all the same (its token is taken).
  enum TTaken { kAnswer, kToken, kNothing };
  struct TCase {
    const char* name;
    std::string head;
    TTaken taken;
    std::string extra = {};  // bytes after the body
    // Written in two parts: this many bytes, then the rest a while later (or never, when cut).
    std::size_t split = std::string::npos;
    bool cut = false;
  };
  const TCase cases[] = {
      {"valid", AnswerHead("a281", "ca00", size, "1e140000", "0b00"), kAnswer},
      // The header, command (08 03) and result (12 06 08 00 12 02 "ok"), then the report.
      {"valid, the report after a pause", AnswerHead("a281", "ca00", size, "1e140000", "0b00"),
       kAnswer, {}, 18 + 10},
      {"AppCode 0x81A3", AnswerHead("a381", "ca00", size, "1e140000", "0b00"), kNothing},
      {"AppCode byte-swapped", AnswerHead("81a2", "ca00", size, "1e140000", "0b00"), kNothing},
      {"version 203", AnswerHead("a281", "cb00", size, "1e140000", "0b00"), kNothing},
      {"register 5151", AnswerHead("a281", "ca00", size, "1f140000", "0b00"), kNothing},
      {"request 12", AnswerHead("a281", "ca00", size, "1e140000", "0c00"), kNothing},
      {"request 0", AnswerHead("a281", "ca00", size, "1e140000", "0000"), kNothing},
      {"Size 17", AnswerHead("a281", "ca00", 17, "1e140000", "0b00"), kNothing},
      {"Size one short", AnswerHead("a281", "ca00", size - 1, "1e140000", "0b00"), kToken},
      {"Size one over", AnswerHead("a281", "ca00", size + 1, "1e140000", "0b00"), kToken},
      {"Size fits, a byte more follows", AnswerHead("a281", "ca00", size, "1e140000", "0b00"),
       kToken, FromHex("00")},
      {"header checks, body cut", AnswerHead("a281", "ca00", size, "1e140000", "0b00"), kToken,
       {}, 18 + 10, true},
  };
  proto::message::TResponse sent;
  ASSERT_TRUE(ParsePartial(std::string(kXReportAnswerText), &sent));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool valid = c.taken == kAnswer;
    // Each case from the same start: request 11, online, token 777, an empty journal.
    reg_.req_num = 10;
    reg_.ofd_token = 777;
    reg_.is_offline = false;
    reg_.offline_start_date = {};
    QueryExecSQL(*conn_, "DELETE FROM `" + CashRegisterOperationsTableName.Get() + "`");
    TOfdScript answer;
    answer.head = c.head;
    answer.body = body + c.extra;
    answer.pause_after = c.split;
    answer.pause = 100ms;
    if (c.cut) answer.cut_after = c.split;
    server_.Push(answer);
    proto::report::TZXReport got;
    // The report stands either way: taken from the answer, or completed offline.
    ASSERT_EQ(ZXReport(reg_, proto::report::REPORT_X, got).ResultCode, 0);
    EXPECT_EQ(server_.Received().back().header.ReqNum, 11);
    EXPECT_EQ(reg_.ofd_token, c.taken == kNothing ? 777u : 888u);
    EXPECT_EQ(reg_.is_offline, !valid);
    if (valid) {
      EXPECT_TRUE(SameMessage(sent.report().zx_report(), got)) << "the answer was not read whole";
    }
    const auto rows = JournalRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].req_num, 11);
    EXPECT_EQ(rows[0].has_response, valid);
    EXPECT_EQ(rows[0].is_offline, !valid) << "an answer not taken leaves the report queued";
  }
}

}  // namespace
}  // namespace korvane::kkm_test
