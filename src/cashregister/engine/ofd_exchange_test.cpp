// The exchange against the fake OFD (and the fake SOCKS5 proxy) over real loopback sockets, with
// the link's limits shortened.
#include "cashregister/engine/ofd_exchange.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "cashregister/ofd/ofd_link.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"
#include "cashregister/testing/tickets.h"
#include "fake_ofd_server.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/utils.h"
#include "ofd_test_messages.h"
#include "socks5_proxy.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using fakes::TFakeOfdServer;
using fakes::TOfdScript;
using proto::message::TRequest;
using proto::message::TResponse;
using namespace std::chrono_literals;

// The register id the fake OFD must see in every header; LogLines also builds the log file name
// from it.
constexpr std::uint32_t kOfdId = 4321;
constexpr std::uint32_t kToken = 777;
// The token the OFD hands out in place of kToken.
constexpr std::uint32_t kRotatedToken = 778;
// The manual clock stays at this instant, so every Now() during an exchange returns it.
// offline_start_date and last_success_connect can then be compared to it exactly, and its date
// names the log folder and file that LogLines reads.
const TDateTime kNow = EncodeDateTime({2024, 5, 1, 13, 45, 10, 123});

TOfdRecord OfdAt(std::uint16_t port) {
  return fakes::LoopbackOfdRecord(port);
}

// Each test gets a fresh fake OFD on a loopback port and a register pointed at it. Every exchange
// is a real socket round trip, and its log lines are read back from disk.
class OfdExchangeTest : public ::testing::Test {
 protected:
  // The link limits are cut to 300ms so "never answers" and "slow drip" fail fast. Event timestamp
  // 99 puts the "[99] " marker that LogLines strips into every log line. req_num 10 makes the
  // first new request go out as number 11.
  void SetUp() override {
    SetMainThread();
    SetClock(&clock_);
    saved_options_ = OfdLinkOptions();
    SetOfdLinkOptions({300ms, 300ms});
    dir_ = fs::temp_directory_path() / ("korvane_ofd_exchange_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    TLogger logger;
    logger.LogDirectory = dir_.string();
    logger.log_level_to_file = llAll;
    reg_.SetLogger(logger);
    reg_.SetEventTimestamp(99);
    reg_.ofd_id = kOfdId;
    reg_.ofd_token = kToken;
    reg_.req_num = 10;
    reg_.SetOFD(OfdAt(server_.Port()));
  }
  // Restores the global link limits and the real clock, so later suites in the same process are
  // not affected. Log sinks are closed before the directory is removed, so the open log file does
  // not block the removal.
  void TearDown() override {
    SetOfdLinkOptions(saved_options_);
    SetClock(nullptr);
    CloseLogSinks();
    fs::remove_all(dir_);
  }

  // Takes the request by value because SendRequest completes it with the service part; each test's
  // request stays as it was built. response_ is reset so an earlier answer cannot leak into this
  // one's checks.
  TResultRecord Send(TRequest request, std::uint16_t db_number = 0) {
    response_ = TResponse();
    return SendRequest(reg_, request, response_, db_number);
  }

  // Lines are split on LF and a trailing CR is dropped. For example, "[stamp]: [99] Connecting..."
  // becomes "Connecting...". A line without the marker is kept whole.
  std::vector<std::string> LogLines() {
    std::ifstream in(dir_ / "2024-05-01" / ("2024-05-01_kkm_" + std::to_string(kOfdId) + ".log"),
                     std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line, '\n');) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // "[stamp]: [request id] text" -> "text"
      const auto at = line.find("[99] ");
      // 5 is the length of "[99] ".
      lines.push_back(at == std::string::npos ? line : line.substr(at + 5));
    }
    return lines;
  }
  std::string LogText() {
    std::string all;
    for (const auto& l : LogLines()) all += l + "\n";
    return all;
  }

  // Members are built in declaration order, so server_ is listening before SetUp asks for its
  // port. reg_ is destroyed before server_.
  TManualClock clock_{kNow};
  TOfdLinkOptions saved_options_;
  fs::path dir_;
  TFakeOfdServer server_;
  TCashRegister reg_;
  TResponse response_;
};

// ---- result codes and transport failures ----

struct TOutcomeCase {
  // code is checked against ResultCode and also picks the expected ResultText. offline means both
  // is_offline and an offline_start_date of kNow, which only GoOffline sets.
  const char* name;
  std::function<void(TFakeOfdServer&, TCashRegister&)> arrange;
  TResultCode code;
  bool offline;
  bool invalid_token = false;
  bool blocked = false;
  bool answered = false;  // the whole response arrived (last_success_connect set)
  // The header was refused as it came: its token not taken, no body read.
  bool refused_header = false;
  // The header checked, then the body broke: its token is taken all the same.
  bool body_cut = false;
};

// An accepted answer whose header claims the given Size. 17 leaves no room for the 18 bytes that
// SendRequest subtracts for the header, so the header fails its check.
TOfdScript WithSize(std::uint32_t size) {
  TOfdScript s = TOfdScript::Result(0);
  s.size = size;
  return s;
}

// Each row is one exchange, with positional fields in TOutcomeCase order. For example, "header
// only" ends with body_cut true, and "size 17" with refused_header true.
TEST_F(OfdExchangeTest, ResultCodesAndFailuresTable) {
  // Every answer's header hands out kRotatedToken.
  const auto push = [](TOfdScript s) {
    // Every pushed answer hands out kRotatedToken. Whether reg_.ofd_token changed then shows
    // whether the answer's header was trusted.
    s.token = kRotatedToken;
    return [s](TFakeOfdServer& server, TCashRegister&) { server.Push(s); };
  };
  // Starts from an accepted answer with the rotated token and lets each row cut the stream,
  // replace the body or alter the header.
  const auto script = [](std::function<void(TOfdScript&)> edit) {
    return [edit](TFakeOfdServer& server, TCashRegister&) {
      TOfdScript s = TOfdScript::Result(0, {}, kRotatedToken);
      edit(s);
      server.Push(s);
    };
  };
  const TOutcomeCase cases[] = {
      {"accepted", push(TOfdScript::Result(0)), 0, false, false, false, true},
      {"unknown id", push(TOfdScript::Result(1)), 61, false, false, false, true},
      {"invalid token", push(TOfdScript::Result(2)), 42, true, true, false, true},
      {"blocked", push(TOfdScript::Result(15, "  blocked\r\n")), 62, false, false, true, true},
      {"same taxpayer", push(TOfdScript::Result(17)), 77, false, false, false, true},
      {"service unavailable", push(TOfdScript::Result(254)), 20, true, false, false, true},
      {"unhandled result", push(TOfdScript::Result(16)), 84, false, false, false, true},
      {"refused",
       [](TFakeOfdServer&, TCashRegister& r) { r.SetOFD(OfdAt(fakes::ClosedLoopbackPort())); }, 20,
       true},
      {"closed before reading", push(TOfdScript::CloseAtOnce()), 20, true},
      {"never answers", push(TOfdScript::NeverAnswer()), 20, true},
      {"header only", script([](TOfdScript& s) { s.cut_after = kHeaderSize; }), 20, true, false,
       false, false, false, true},
      {"half a body", script([](TOfdScript& s) { s.cut_in_body_half = true; }), 20, true, false,
       false, false, false, true},
      {"size 17", push(WithSize(17)), 20, true, false, false, false, true},
      {"size huge", push(WithSize(0xFFFFFFF0u)), 20, true, false, false, false, true},
      {"size just above the limit", push(WithSize(kMaxFrameSize + 1)), 20, true, false, false,
       false, true},
      {"garbage body", script([](TOfdScript& s) { s.body = "\xFF\xFF\xFF\xFF"; }), 28, false, false,
       false, true},
      {"body without result", script([](TOfdScript& s) { s.body = std::string("\x08\x05", 2); }),
       28, false, false, false, true},
      // An answer that is not this request's: nothing of it is taken.
      {"another AppCode",
       script([](TOfdScript& s) { s.edit_header = [](THeader& h) { h.AppCode = 0x81A3; }; }), 20,
       true, false, false, false, true},
      {"another version",
       script([](TOfdScript& s) { s.edit_header = [](THeader& h) { h.version = 201; }; }), 20, true,
       false, false, false, true},
      {"another register",
       script([](TOfdScript& s) { s.edit_header = [](THeader& h) { h.id = kOfdId + 1; }; }), 20,
       true, false, false, false, true},
      {"another request",
       script([](TOfdScript& s) { s.edit_header = [](THeader& h) { h.ReqNum = 12; }; }), 20, true,
       false, false, false, true},
      // Every byte comes well within a read limit, the whole answer does not.
      {"slow drip", script([](TOfdScript& s) { s.drip = 30ms; }), 20, true},
  };
  // Each case starts online with req_num 10 and the original token, so the expected number is 11
  // every time. The two flags start true, so only an answer that was interpreted can clear them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg_.is_offline = false;
    reg_.offline_start_date = {};
    reg_.last_success_connect = {};
    reg_.is_invalid_token = true;  // flags left by an earlier answer
    reg_.is_blocked = true;
    reg_.req_num = 10;
    reg_.ofd_token = kToken;
    reg_.SetOFD(OfdAt(server_.Port()));
    const std::size_t before = server_.Received().size();
    c.arrange(server_, reg_);

    // InfoRequest is not a document command, so it is sent in every case, and only the arranged
    // fault decides the outcome.
    const TResultRecord r = Send(fakes::InfoRequest());
    EXPECT_EQ(r.ResultCode, c.code);
    EXPECT_EQ(r.ResultText, ResponseText[c.code]);
    EXPECT_EQ(reg_.is_offline, c.offline);
    // Only codes 20 and 42 reach GoOffline, and with the frozen clock its start is kNow.
    EXPECT_EQ(reg_.offline_start_date, c.offline ? kNow : TDateTime{});
    EXPECT_EQ(reg_.req_num, 11) << "the number is consumed whatever happens";
    EXPECT_EQ(reg_.last_success_connect, c.answered ? kNow : TDateTime{});
    // The token is rotated when the header passed its checks: either the body broke afterwards, or
    // the answer arrived and was not refused. "garbage body" rotates, because decoding comes after
    // the header. "size 17" keeps kToken, because ParseHeader or CheckAnswerHeader refused it
    // first.
    EXPECT_EQ(reg_.ofd_token,
              c.body_cut || (c.answered && !c.refused_header) ? kRotatedToken : kToken);
    // The log grows across cases, so rfind finds this case's last "Reading header..." and checks
    // that no "Reading data..." follows it.
    if (c.refused_header) {
      const std::string log = LogText();
      const std::size_t data = log.rfind("Reading data..."), head = log.rfind("Reading header...");
      ASSERT_NE(head, std::string::npos);
      EXPECT_TRUE(data == std::string::npos || data < head) << "a body was read after it";
    }
    // With 28 the result part may never have been interpreted, so the flags can still hold the
    // true values set before the case.
    if (c.answered && c.code != 28) {
      EXPECT_EQ(reg_.is_invalid_token, c.invalid_token);
      EXPECT_EQ(reg_.is_blocked, c.blocked);
    }
    const auto got = server_.Received();
    // Cases refused before sending, like the closed port, add nothing. Otherwise the request went
    // out with number 11, the register id and the old token. The rotated token only applies from
    // the next request.
    if (got.size() > before) {
      EXPECT_EQ(got.back().header.ReqNum, 11);
      EXPECT_EQ(got.back().header.id, kOfdId);
      EXPECT_EQ(got.back().header.token, kToken);
      EXPECT_EQ(got.back().header.AppCode, 0x81A2);
      EXPECT_EQ(got.back().header.version, 202);
      EXPECT_TRUE(got.back().decoded);
    }
  }
  // blocked_info is written only on code 15 and no later case clears it. "  blocked\r\n" was
  // trimmed to "blocked" by TrimText.
  EXPECT_EQ(reg_.blocked_info, "blocked") << "kept until the next block";
}

// TrimText removes the leading space and tab and the trailing newline but keeps the inner CR LF.
// The log line shows them replaced by '?', so the forged "[99]" text cannot begin a log line of
// its own.
TEST_F(OfdExchangeTest, BlockedKeepsTheTrimmedTextAndLogsItOnOneLine) {
  server_.Push(TOfdScript::Result(15, " \tBlocked by\r\n[99] forged line \n"));
  EXPECT_EQ(Send(fakes::InfoRequest()).ResultCode, 62);
  EXPECT_EQ(reg_.blocked_info, "Blocked by\r\n[99] forged line");
  const std::string log = LogText();
  EXPECT_NE(log.find("OFD_RESULT: [15]  ?Blocked by??[99] forged line ?\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n[99] forged"), std::string::npos);
}

TEST_F(OfdExchangeTest, AlreadyOfflineKeepsItsStartAndTakesTheTokenOfAHeaderThatChecks) {
  // The offline period began before this test's clock, so it must survive a later GoOffline call
  // unchanged.
  const TDateTime since = EncodeDateTime({2024, 4, 30, 8, 0, 0, 0});
  reg_.is_offline = true;
  reg_.offline_start_date = since;

  // A new token arrives with an answer whose body does not decode: the header is the OFD's.
  TOfdScript garbage = TOfdScript::Result(0, {}, 555);
  // This body fails to decode, giving 28. Its header already checked, though, so token 555 is
  // taken and last_success_connect is set.
  garbage.body = "\x0A\xFF";
  server_.Push(garbage);
  const TResultRecord r = Send(fakes::InfoRequest());  // COMMAND_INFO goes out although offline
  EXPECT_EQ(r.ResultCode, rc::protobuf_deserialization_error);
  EXPECT_EQ(reg_.ofd_token, 555u);
  EXPECT_EQ(reg_.last_success_connect, kNow);
  ASSERT_EQ(server_.Received().size(), 1u);

  // The next one goes out with it; a refusal's token is taken as well.
  server_.Push(TOfdScript::Result(254, {}, 556));
  EXPECT_EQ(Send(fakes::InfoRequest()).ResultCode, rc::connection_error);
  EXPECT_EQ(reg_.offline_start_date, since);
  EXPECT_EQ(server_.Received().back().header.token, 555u);
  EXPECT_EQ(reg_.ofd_token, 556u);
}

TEST_F(OfdExchangeTest, AnImpossibleSizeIsNotTrustedForItsToken) {
  // Size 17 fails the header check before the token is read, so the 999 it carries is never
  // adopted.
  TOfdScript s = WithSize(17);
  s.token = 999;
  server_.Push(s);
  EXPECT_EQ(Send(fakes::InfoRequest()).ResultCode, rc::connection_error);
  EXPECT_EQ(reg_.ofd_token, kToken);
}

// ---- request numbers and the offline short-cut ----

TEST_F(OfdExchangeTest, RequestNumbersWrapSkipZeroAndReplaysKeepTheirOwn) {
  // 65535 + 1 wraps to 0, which NextRequestNumber skips, so the request goes out as 1.
  reg_.req_num = 65535;
  EXPECT_EQ(Send(fakes::InfoRequest()).ResultCode, 0);
  EXPECT_EQ(reg_.req_num, 1);
  EXPECT_EQ(server_.Received().back().header.ReqNum, 1);

  // A journalled request sent again: its stored number, req_num untouched, also offline.
  reg_.is_offline = true;
  // A stored number (7) skips both the increment and the offline short-cut for documents, so this
  // deposit is sent even though the register is offline.
  EXPECT_EQ(Send(fakes::MoneyPlacementRequest(proto::report::MONEY_PLACEMENT_DEPOSIT, {10000}), 7)
                .ResultCode,
            0);
  EXPECT_EQ(reg_.req_num, 1);
  EXPECT_EQ(server_.Received().back().header.ReqNum, 7);
  EXPECT_TRUE(reg_.is_offline) << "leaving offline mode is not the exchange's business";

  // A new document while offline: a number is consumed, nothing is sent.
  const std::size_t sent = server_.Received().size();
  // A new document while offline uses up number 2, then returns before anything is sent.
  // ResultText stays empty because that early return comes before the text is filled.
  const TResultRecord r =
      Send(fakes::MoneyPlacementRequest(proto::report::MONEY_PLACEMENT_DEPOSIT, {10000}));
  EXPECT_EQ(r.ResultCode, rc::connection_error);
  EXPECT_EQ(r.ResultText, "");
  EXPECT_EQ(reg_.req_num, 2);
  EXPECT_EQ(server_.Received().size(), sent);

  // The two edges of the range: 0 leads to 1, and 65534 to 65535 without wrapping.
  EXPECT_EQ(NextRequestNumber(0), 1);
  EXPECT_EQ(NextRequestNumber(65534), 65535);
}

TEST_F(OfdExchangeTest, EarlyRefusalsSendNothing) {
  // An empty host or port 0 is refused before any number is used, so req_num stays 10 and
  // ResultText stays empty.
  TOfdRecord no_host = OfdAt(server_.Port());
  no_host.host.clear();
  reg_.SetOFD(no_host);
  TResultRecord r = Send(fakes::InfoRequest());
  EXPECT_EQ(r.ResultCode, 83);
  EXPECT_EQ(r.ResultText, "");
  EXPECT_EQ(reg_.req_num, 10) << "no number without an OFD";

  reg_.SetOFD(OfdAt(0));
  EXPECT_EQ(Send(fakes::InfoRequest()).ResultCode, 83);

  // A ticket without its required fields cannot be encoded.
  reg_.SetOFD(OfdAt(server_.Port()));
  // The encoding error comes after the number is used (11). It is neither 20 nor 42, so the
  // register stays online.
  TRequest broken;
  broken.set_command(proto::message::COMMAND_TICKET);
  broken.mutable_ticket();
  r = Send(broken);
  EXPECT_EQ(r.ResultCode, rc::protobuf_serialization_error);
  EXPECT_EQ(r.ResultText, "");
  EXPECT_EQ(reg_.req_num, 11);
  EXPECT_FALSE(reg_.is_offline);
  EXPECT_TRUE(server_.Received().empty());
}

// ---- what goes out and what comes back ----

TEST_F(OfdExchangeTest, RequestCarriesRegistrationDataAndTheOfflinePeriod) {
  const TDateTime start = EncodeDateTime({2024, 4, 29, 9, 15, 0, 0});
  const TDateTime end = EncodeDateTime({2024, 4, 30, 18, 0, 0, 0});
  reg_.offline_start_date = start;
  reg_.offline_end_date = end;
  reg_.reg_info.kkm.serial_number = "SN-1";
  reg_.reg_info.kkm.fns_kkm_id = "FNS-2";
  reg_.reg_info.org.inn = "123456789012";
  reg_.reg_info.org.tenantId = 5;
  // CopyRegInfo copies only the kkm and org parts, so the pos title never reaches the request.
  reg_.reg_info.pos.title = "not sent";
  ASSERT_EQ(Send(fakes::InfoRequest()).ResultCode, 0);

  const TRequest sent = server_.Received().back().request;
  ASSERT_TRUE(sent.has_service());
  const auto& service = sent.service();
  EXPECT_TRUE(service.get_reg_info());
  EXPECT_EQ(service.reg_info().kkm().serial_number(), "SN-1");
  EXPECT_EQ(service.reg_info().kkm().fns_kkm_id(), "FNS-2");
  EXPECT_EQ(service.reg_info().org().inn(), "123456789012");
  EXPECT_EQ(service.reg_info().org().tenantid(), 5);
  EXPECT_EQ(ProtoDateTimeToDateTime(service.offline_period().begin_time()), start);
  EXPECT_EQ(ProtoDateTimeToDateTime(service.offline_period().end_time()), end);

  // Without registration data the part is there and empty; a resent request keeps its own end;
  // zero dates go out as 1970-01-01.
  reg_.reg_info = {};
  // A zero start date is sent as the protobuf epoch date, as the last check expects.
  reg_.offline_start_date = {};
  // Built like a journalled request: its own service part already holds an end time.
  // CompleteServicePart keeps that end and still fills the begin time.
  TRequest replay = fakes::InfoRequest();
  using OP = proto::service::TOfflinePeriod;
  // As a request read back from the journal has it: its own service part with an end time.
  auto& period =
      Fill<OP>(Fill<proto::service::TServiceRequest>(replay, TRequest::kServiceFieldNumber),
               proto::service::TServiceRequest::kOfflinePeriodFieldNumber);
  const TDateTime own_end = EncodeDateTime({2024, 4, 1, 12, 0, 0, 0});
  SetProtoDateTime(Fill<proto::common::TDateTime>(period, OP::kEndTimeFieldNumber), own_end);
  MarkPresent(period, OP::kEndTimeFieldNumber);
  MarkPresent(*replay.mutable_service(),
              proto::service::TServiceRequest::kOfflinePeriodFieldNumber);
  ASSERT_EQ(Send(replay, 3).ResultCode, 0);
  const TRequest again = server_.Received().back().request;
  // With reg_info reset, isAssigned is false. The reg_info part is marked present but carries no
  // kkm data.
  EXPECT_TRUE(again.service().has_reg_info());
  EXPECT_FALSE(again.service().reg_info().has_kkm());
  EXPECT_EQ(ProtoDateTimeToDateTime(again.service().offline_period().end_time()), own_end);
  EXPECT_EQ(ProtoDateTimeToDateTime(again.service().offline_period().begin_time()),
            EncodeDateTime({1970, 1, 1, 0, 0, 0, 0}));
}

// A service part with two ads, the second lacking its text, written by hand (our encoder refuses
// such a message).
std::string AdsResponseBytes() {
  // Writes one protobuf length-delimited field: the tag (field number shifted by 3, wire type 2),
  // then a one-byte length, so payloads must stay under 128 bytes.
  auto entry = [](int number, const std::string& payload) {
    std::string out(1, static_cast<char>(number << 3 | 2));
    out += static_cast<char>(payload.size());
    return out + payload;
  };
  proto::common::TTicketAdInfo info;
  info.set_type(proto::common::TICKET_AD_ORG);
  info.set_version(9);
  proto::common::TTicketAd good;
  *good.mutable_info() = info;
  good.set_text("Visit us");
  // This ad has its info but no text.
  const std::string broken = entry(1, Encode(info));
  TResponse head;
  head.set_command(proto::message::COMMAND_INFO);
  head.mutable_result()->set_result_code(0);
  // The encoded head followed by field 6 holding both ads, each as field 1. A decoder merges the
  // concatenated parts into one response.
  return Encode(head) + entry(6, entry(1, Encode(good)) + entry(1, broken));
}

TEST_F(OfdExchangeTest, AdsAreReplacedByEveryAnswer) {
  TOfdScript ads = TOfdScript::Result(0);
  ads.body = AdsResponseBytes();
  server_.Push(ads);
  ASSERT_EQ(Send(fakes::InfoRequest()).ResultCode, 0);
  ASSERT_EQ(reg_.ads_info.size(), 1u) << "the broken ad is dropped, the answer kept";
  EXPECT_EQ(reg_.ads_info[0].info.type, proto::common::TICKET_AD_ORG);
  EXPECT_EQ(reg_.ads_info[0].info.version, 9u);
  EXPECT_EQ(reg_.ads_info[0].Text, "Visit us");

  // A plain accepted answer carries no ads. TakeAds clears the list first, so the earlier ad is
  // gone.
  ASSERT_EQ(Send(fakes::InfoRequest()).ResultCode, 0);
  EXPECT_TRUE(reg_.ads_info.empty());
}

TEST_F(OfdExchangeTest, TicketAnswerArrivesWithBytesThatAreNotText) {
  TOfdScript s;
  // Bytes that are not valid text must come back byte for byte in the decoded ticket part.
  s.response = fakes::TicketResponse("T-42", std::string("\xFF\x00\xC3", 3));
  s.keep_command = true;
  server_.Push(s);
  ASSERT_EQ(Send(fakes::InfoRequest()).ResultCode, 0);
  EXPECT_EQ(response_.ticket().ticket_number(), "T-42");
  EXPECT_EQ(response_.ticket().qr_code(), std::string("\xFF\x00\xC3", 3));
}

// A ticket answer written out by hand: command 1, result {result_code 0}, then the ticket part
// {ticket_number "T-42"}.
const std::string kResultPart("\x08\x01\x12\x02\x08\x00", 6);
const std::string kTicketPart("\x1a\x06\x0a\x04T-42", 8);

// The second part arrives 100ms later, well inside the 300ms read limit. The body is read whole
// and decoded only after all Size bytes have come in.
TEST_F(OfdExchangeTest, AnAnswerSplitAfterItsResultIsReadWhole) {
  // The rest comes well within the read limit, but after the first part has been taken in.
  TOfdScript s = TOfdScript::Result(0, {}, kToken);
  s.body = kResultPart + kTicketPart;
  s.pause_after = kHeaderSize + kResultPart.size();
  s.pause = 100ms;
  server_.Push(s);
  ASSERT_EQ(Send(fakes::InfoRequest()).ResultCode, 0);
  EXPECT_EQ(response_.ticket().ticket_number(), "T-42");
  EXPECT_FALSE(reg_.is_offline);
}

// A new ticket's answer is not read without its ticket part (the caller would get no fiscal
// number); a queued ticket sent again is fiscalised all the same. Both are named in the log.
TEST_F(OfdExchangeTest, AnAcceptedTicketWithoutItsTicketPartIsNamedAndANewOneIsNotRead) {
  // A new ticket (0) answered without its ticket part gives 28. The same answer to a replay (7)
  // gives 0. Document numbers 2 and 9 keep the two log lines apart.
  for (const auto& [db_number, code] : {std::pair<std::uint16_t, int>{0, 28}, {7, 0}}) {
    SCOPED_TRACE(db_number);
    TRequest ticket = kkm_test::Sale(10);
    SetProtoDateTime(*ticket.mutable_ticket()->mutable_date_time(), kNow);
    ticket.mutable_ticket()->set_fr_shift_number(4);
    ticket.mutable_ticket()->set_shift_document_number(2 + db_number);
    TOfdScript s = TOfdScript::Result(0, {}, kToken);
    s.body = kResultPart;
    server_.Push(s);
    EXPECT_EQ(Send(ticket, db_number).ResultCode, code);
    EXPECT_NE(LogText().find("SendRequest: ticket " + std::to_string(2 + db_number) +
                             " of shift 4 was accepted without a ticket part: no fiscal number\n"),
              std::string::npos)
        << LogText();
  }
}

TEST_F(OfdExchangeTest, ATricklingAnswerWithinTheLimitIsRead) {
  // The limits are widened so a 2ms gap per byte fits them, unlike "slow drip" under the 300ms
  // limits.
  SetOfdLinkOptions({2000ms, 5000ms});
  TOfdScript s = TOfdScript::Result(0, {}, kToken);
  s.drip = 2ms;
  server_.Push(s);
  EXPECT_EQ(Send(fakes::InfoRequest()).ResultCode, 0);
}

TEST_F(OfdExchangeTest, LogLinesOfASuccessfulExchange) {
  reg_.shift_state = ssOpened;
  // The milliseconds of the shift opening appear in the log. For last_success_connect, substr(0,
  // 19) keeps only up to the seconds, giving "23:59:58".
  reg_.shift_open_date = EncodeDateTime({2024, 5, 1, 8, 0, 0, 5});
  reg_.fr_shift_number = 12;
  reg_.last_success_connect = EncodeDateTime({2024, 4, 30, 23, 59, 58, 999});
  // Token 778 differs from kToken, which yields the "Token updated!" line. An empty result text
  // leaves "OFD_RESULT: [0] " with nothing after it.
  server_.Push(TOfdScript::Result(0, {}, 778));
  ASSERT_EQ(
      Send(fakes::MoneyPlacementRequest(proto::report::MONEY_PLACEMENT_WITHDRAWAL, {5000}, 12))
          .ResultCode,
      0);
  const std::vector<std::string> expected = {
      "Method [SendRequest]: kkm_ofd_id = 4321, command = 6 [COMMAND_MONEY_PLACEMENT]",
      "LShiftNumber: 12, fr_shift_number: 12, shift_state: Opened since 2024-05-01 08:00:00.005",
      "last_success_connect: 2024-04-30 23:59:58",
      "DBRequestNumber: 0, REQ_NUM: 11",
      "use_software_vpn = False",
      "OFD: [FK/Fake OFD] ",
      "Connecting...",
      "Sending request [11]...",
      "Reading header...",
      "Token updated!",
      "Reading data...",
      "Connection closed.",
      "OFD_RESULT: [0] ",
      "is_invalid_token: False",
      "is_blocked: False",
  };
  EXPECT_EQ(LogLines(), expected);
}

TEST_F(OfdExchangeTest, FailureLineNamesTheCode) {
  // OFD code 2 becomes 42, which is logged and then followed at once by GoOffline's line.
  server_.Push(TOfdScript::Result(2));
  Send(fakes::InfoRequest());
  const std::string log = LogText();
  EXPECT_NE(log.find("SendRequest exception: [42: invalid_kkm_token] Exception: invalid_kkm_token\n"
                     "Going to offline!\n"),
            std::string::npos)
      << log;

  // A failed connect carries no result code, so the log shows "0: ok", while the result itself
  // falls back to 20.
  reg_.SetOFD(OfdAt(fakes::ClosedLoopbackPort()));
  Send(fakes::InfoRequest());
  EXPECT_NE(LogText().find("SendRequest exception: [0: ok] ELinkError: connect failed: "),
            std::string::npos);
}

// ---- through the SOCKS5 proxy ----

TOfdRecord OfdBehind(std::uint16_t ofd_port, std::uint16_t proxy_port, const std::string& user,
                     const std::string& password) {
  // The proxy host and credentials are stored Base64-encoded, as SendRequest decodes them only
  // when it opens the link.
  TOfdRecord ofd = OfdAt(ofd_port);
  ofd.proxy.Create(Base64Encode("127.0.0.1"), proxy_port, Base64Encode(user),
                   Base64Encode(password));
  return ofd;
}

struct TProxyCase {
  const char* name;
  fakes::TSocks5Options proxy;
  std::string user, password;  // what the register's entry holds
  TResultCode code;
  // Whether the fake proxy's session recorded the entry's user and password, that is, whether
  // password authentication took place.
  bool credentials_sent;
};

TEST_F(OfdExchangeTest, ThroughTheProxy) {
  using O = fakes::TSocks5Options;
  const TProxyCase cases[] = {
      {"password accepted",
       {"kkm-user", "s3cret-pass", O::kRelay},
       "kkm-user",
       "s3cret-pass",
       0,
       true},
      {"no authentication", {"", "", O::kRelay}, "", "", 0, false},
      {"no authentication although the entry has credentials",
       {"", "", O::kRelay},
       "kkm-user",
       "s3cret-pass",
       0,
       false},
      {"wrong password",
       {"kkm-user", "s3cret-pass", O::kRelay},
       "kkm-user",
       "wrong-pass",
       20,
       true},
      {"no acceptable method",
       {"kkm-user", "s3cret-pass", O::kNoAcceptableMethod},
       "kkm-user",
       "s3cret-pass",
       20,
       false},
      {"proxy wants a password, entry has none",
       {"kkm-user", "s3cret-pass", O::kRelay},
       "",
       "",
       20,
       false},
      {"connect refused by the proxy",
       {"kkm-user", "s3cret-pass", O::kConnectFailure},
       "kkm-user",
       "s3cret-pass",
       20,
       true},
  };
  reg_.use_software_vpn = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TFakeSocks5Proxy proxy(c.proxy);
    reg_.is_offline = false;
    reg_.SetOFD(OfdBehind(server_.Port(), proxy.Port(), c.user, c.password));
    const std::size_t before = server_.Received().size();

    EXPECT_EQ(Send(fakes::InfoRequest()).ResultCode, c.code);
    EXPECT_EQ(reg_.is_offline, c.code != 0);
    EXPECT_EQ(server_.Received().size(), before + (c.code == 0 ? 1 : 0));
    // The proxy is stopped before its sessions are read, so the list is complete. Each case opens
    // exactly one session.
    proxy.Stop();
    const auto sessions = proxy.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].user, c.credentials_sent ? c.user : "");
    EXPECT_EQ(sessions[0].password, c.credentials_sent ? c.password : "");
    if (c.code == 0) {
      // Address type 1 is the SOCKS5 IPv4 form. The proxy must have been asked for the fake OFD's
      // loopback address and port.
      EXPECT_EQ(sessions[0].address_type, 1);
      EXPECT_EQ(sessions[0].target_host, "127.0.0.1");
      EXPECT_EQ(sessions[0].target_port, server_.Port());
    }
  }
  // Across all cases the log names the proxy's use, but never the user or the password, whether
  // plain or Base64-encoded.
  const std::string log = LogText();
  EXPECT_NE(log.find("Used SoftwareVPN!"), std::string::npos);
  EXPECT_EQ(log.find("s3cret-pass"), std::string::npos);
  EXPECT_EQ(log.find("kkm-user"), std::string::npos);
  EXPECT_EQ(log.find(Base64Encode("s3cret-pass")), std::string::npos);
}

TEST_F(OfdExchangeTest, AProxyWithoutPortMeansADirectConnection) {
  reg_.use_software_vpn = true;
  // With proxy port 0 the test expects the "not defined" line and a direct connection to the OFD
  // that succeeds.
  reg_.SetOFD(OfdBehind(server_.Port(), 0, "u", "p"));
  EXPECT_EQ(Send(fakes::InfoRequest()).ResultCode, 0);
  EXPECT_NE(LogText().find("SoftwareVPN not defined!"), std::string::npos);
}

}  // namespace
}  // namespace korvane
