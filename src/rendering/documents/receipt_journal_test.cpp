// A sale journalled by the engine (online against the fake OFD, then offline), loaded back from
// the journal and drawn: the receipt's QR code reads back as the text the journal holds.
#include <gtest/gtest.h>

#include "cashregister/engine/trade_operation.h"
#include "cashregister/journal/journal.h"
#include "cashregister/testing/tickets.h"
#include "rendering/documents/receipt.h"
#include "rendering/testing/png_reading.h"
#include "rendering/testing/recording_canvas.h"

namespace korvane {
namespace {

using namespace kkm_test;
using fakes::TOfdScript;

// Fixture built on FiscalTest, whose reg_ (the cash register state) and server_ (the scripted OFD)
// these helpers and the test read and drive.
class ReceiptJournalTest : public FiscalTest {
 protected:
  // Rebuilt from reg_ on each call, so it picks up anything the test has changed on reg_ before
  // drawing, such as the serial number and organisation title.
  TReceiptContext Context() {
    TReceiptContext c;
    c.reg_info = reg_.reg_info;
    c.vat_certificate = reg_.vat_certificate;
    c.ads = reg_.GetAdsInfo();
    c.ofd = reg_.GetOFD();
    return c;
  }
  // The receipt's texts, cell by cell, on the recording canvas.
  std::vector<std::string> Texts(const proto::message::TRequest& request) {
    // Width 384 at scale 1, matching the layout tests; 8192 is tall enough for a whole receipt.
    // Only fill calls carry cell texts, so the list holds every cell's text in drawing order.
    render_test::TRecordingCanvas canvas(384, 8192, 1);
    LayoutTicket(canvas, request, Context());
    std::vector<std::string> texts;
    for (const auto& c : canvas.Of(render_test::TCall::kFill)) texts.push_back(c.text);
    return texts;
  }
};

TEST_F(ReceiptJournalTest, JournalledSalesDrawWithTheirQRCodeReadBack) {
  reg_.reg_info.kkm.serial_number = "TLMS1000000001000";
  reg_.reg_info.org.title = "ТОО «Береке Маркет»";
  const std::string online_qr =
      "http://consumer.ofd.invalid/?i=T-555&f=FNS-77&s=1000.00&t=20240501T134510";
  // The first sale gets an accepted answer carrying ticket number T-555 and the QR text that the
  // journal must store for it.
  TOfdScript answer;
  answer.response = fakes::TicketResponse("T-555", online_qr);
  server_.Push(answer);
  auto online = Sale(1000);
  ASSERT_EQ(TradeOperation(reg_, online).ResultCode, 0);
  // With the connection closed, the register falls back to offline mode, which the assertion below
  // checks.
  server_.Push(TOfdScript::CloseAtOnce());  // the next sale completes offline
  auto offline = Sale(12.5);
  ASSERT_EQ(TradeOperation(reg_, offline).ResultCode, 0);
  ASSERT_TRUE(reg_.is_offline);

  // The offline ticket's QR text carries the offline number 1001 and the sum 12.50 of the second
  // sale.
  const std::string offline_qr = "http://check.example/?&i=1001&f=FNS-77&s=12.50&t=20240501T134510";
  const struct {
    std::int32_t document;
    std::string qr, sign;
  } documents[] = {{2, online_qr, "ФБ / ФП T-555"}, {3, offline_qr, "ФБ / ФП 1001\rавтономный"}};
  std::vector<std::string> pngs;
  for (const auto& d : documents) {
    proto::message::TRequest request;
    proto::message::TResponse response;
    // Loads the journalled document back into request and response; the receipt is then drawn from
    // the loaded request alone.
    ASSERT_EQ(GetOperationData(reg_, 4, d.document, request, response).ResultCode, 0);
    EXPECT_EQ(request.ticket().printed_ticket(), d.qr);
    const auto texts = Texts(request);
    for (const std::string& t :
         {d.sign, std::string("МЗН / ЗНМ \rTLMS1000000001000"), std::string("МТН / РНМ \rFNS-77"),
          std::string("ТОО «Береке Маркет»")})
      EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;
    // Each document is drawn to a PNG, so decoding afterwards checks the QR code that was actually
    // rendered, not just the stored text.
    pngs.push_back(DrawTicket(request, Context(), 0, 1));
  }
  // Results come back in the order the PNGs were pushed: index 0 is the online sale and index 1
  // the offline one.
  const auto decoded = render_test::DecodeQRs(pngs);
  EXPECT_EQ(decoded[0], online_qr);
  EXPECT_EQ(decoded[1], offline_qr);
}

}  // namespace
}  // namespace korvane
