// GetDocumentImage over real HTTP against the service in this process and the fake OFD: receipts
// and reports journalled by the service or stored in the journal directly, drawn back as PNGs.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "answer_envelope.h"
#include "cashregister/journal/journal.h"
#include "foundation/core/main_thread.h"
#include "ofd_answers.h"
#include "rendering/canvas/document_image.h"
#include "rendering/testing/png_reading.h"
#include "rendering/testing/report_sample.h"
#include "service/testing/endpoint_test.h"
#include "trade_requests.h"

namespace korvane::service_test {
namespace {

namespace json = boost::json;
using render_test::PngSize;

class DocumentImageTest : public EndpointTest {
 protected:
  void SetUp() override {
    reg_id_ = SavedID(kOfd, {{"local_name", "Till 1"}});
    ASSERT_GT(reg_id_, 0);
  }

  std::int64_t SavedID(std::int64_t ofd_id, json::object extra = {}) {
    const TAnswer a = SaveKKM(ofd_id, kAdminPin, std::move(extra));
    EXPECT_EQ(a.code, 0) << a;
    return a.data.is_object() ? a.data.at("ID").to_number<std::int64_t>() : 0;
  }

  // The PNG bytes on success, else the error envelope's code.
  struct TImageAnswer {
    int status = 0;
    std::string content_type;
    std::string body;
    std::int64_t code = -1;
  };
  TImageAnswer Image(json::object body, std::string_view pin = kAdminPin,
                     std::int64_t ofd_id = kOfd) {
    body["kkm_ofd_id"] = ofd_id;
    std::string headers;
    if (!pin.empty()) headers = "Authorization: Bearer " + std::string(pin) + "\r\n";
    const auto http = fakes::Http(h_.Port(), "POST", "/GetDocumentImage", Body(body), headers);
    TImageAnswer out;
    if (!http) return out;
    out.status = http->status;
    out.body = http->body;
    const auto at = http->head.find("Content-Type: ");
    if (at != std::string::npos)
      out.content_type = http->head.substr(at + 14, http->head.find("\r\n", at) - at - 14);
    json::value data;
    fakes::ReadAnswerEnvelope(http->body, out.code, data);
    return out;
  }
  TImageAnswer Image(std::int64_t shift, std::int64_t document, json::object extra = {}) {
    extra["fr_shift_number"] = shift;
    extra["shift_document_number"] = document;
    return Image(std::move(extra));
  }

  // A journal row of the register written as the engine writes one; without a response it is
  // an offline row.
  void Journal(std::uint32_t shift, std::uint32_t document, const proto::message::TRequest& request,
               const proto::message::TResponse* response) {
    TCashRegister reg;
    reg.ID = reg_id_;
    reg.ofd_id = kOfd;
    reg.SetDBConnectionName(kKorvaneDBConnection);
    reg.fr_shift_number = shift;
    reg.shift_document_number = document;
    reg.is_offline = response == nullptr;
    ASSERT_GT(SaveJournalEntry(reg, MakeJournalEntry(reg, &request, response, 1)), 0);
  }

  // Shift and document numbers of the newest journalled row of a command.
  std::pair<std::int64_t, std::int64_t> Newest(int command, std::int64_t ofd_id = kOfd) {
    const TAnswer list =
        h_.Call("GetTransactionList",
                Body({{"kkm_ofd_id", ofd_id}, {"command_type_list", json::array{command}}}));
    EXPECT_EQ(list.code, 0) << list;
    if (!list.data.is_array() || list.data.as_array().empty()) return {-1, -1};
    const auto& row = list.data.at(0);
    return {row.at("fr_shift_number").to_number<std::int64_t>(),
            row.at("shift_document_number").to_number<std::int64_t>()};
  }

  // A deposit of 10 journalled by the service; its result code.
  std::int64_t Money(std::int64_t ofd_id) {
    return h_.Call("MoneyPlacement", Body({{"kkm_ofd_id", ofd_id}, {"operation", 0}, {"sum", 10}}))
        .code;
  }

  std::string LocalName() {
    const TAnswer list = h_.Call("GetKKMList", "{}");
    if (list.data.is_array())
      for (const auto& r : list.data.as_array())
        if (r.at("ofd_id").to_number<std::int64_t>() == kOfd)
          return std::string(r.at("local_name").as_string());
    return {};
  }

  static constexpr std::int64_t kOfd = 3101;
  std::int64_t reg_id_ = 0;
};

TEST_F(DocumentImageTest, SaleAndItsCopyWithTheQRCodeReadBack) {
  // A sale over HTTP, answered by the fake OFD with its fiscal number and receipt-check text.
  const fakes::TOfdScript answer = fakes::TicketAnswer("T-555");
  const std::string qr = answer.response.ticket().qr_code();
  h_.Ofd().Push(answer);
  const TAnswer sold = h_.Call("TradeOperation", Body(fakes::CashSaleBody(kOfd)));
  ASSERT_EQ(sold.code, 0) << sold;
  EXPECT_EQ(sold.data.at("qr_code").as_string(), qr);
  const auto [shift, document] = Newest(1);
  ASSERT_GT(shift, 0);

  const TImageAnswer original = Image(shift, document, {{"is_original", true}});
  ASSERT_EQ(original.status, 200) << original.body.substr(0, 200);
  EXPECT_EQ(original.content_type, "image/png");
  const TImageAnswer copy = Image(shift, document);  // is_original false: a copy
  ASSERT_EQ(copy.status, 200) << copy.body.substr(0, 200);
  const TImageAnswer wide = Image(shift, document, {{"image_width", 576}, {"is_original", true}});
  ASSERT_EQ(wide.status, 200) << wide.body.substr(0, 200);

  EXPECT_EQ(PngSize(original.body).first, 384);
  EXPECT_EQ(PngSize(copy.body).first, 384);
  EXPECT_EQ(PngSize(wide.body).first, 576);
  render_test::ExpectCopyMarkRow(original.body, copy.body, 20);
  const auto decoded = render_test::DecodeQRs({original.body, copy.body, wide.body});
  for (const std::string& text : decoded) EXPECT_EQ(text, qr);
}

TEST_F(DocumentImageTest, ReportsFromTheOfdsAnswerOrFromTheRequest) {
  const TAnswer x = h_.Call("ZXReport", Body({{"kkm_ofd_id", kOfd}, {"report_type", 1}}));
  ASSERT_EQ(x.code, 0) << x;
  const auto [x_shift, x_document] = Newest(3);
  const TImageAnswer x_image = Image(x_shift, x_document, {{"is_original", true}});
  ASSERT_EQ(x_image.status, 200) << x_image.body.substr(0, 200);
  EXPECT_EQ(x_image.content_type, "image/png");
  EXPECT_EQ(PngSize(x_image.body).first, 384);
  // A report's copy carries no copy mark (a receipt's does): it is the original's image.
  EXPECT_EQ(Image(x_shift, x_document).body, x_image.body);

  const TAnswer z = h_.Call("ZXReport", Body({{"kkm_ofd_id", kOfd}, {"report_type", 0}}));
  ASSERT_EQ(z.code, 0) << z;
  const auto [z_shift, z_document] = Newest(2);
  const TImageAnswer z_image = Image(z_shift, z_document, {{"image_width", 576}});
  ASSERT_EQ(z_image.status, 200) << z_image.body.substr(0, 200);
  EXPECT_EQ(PngSize(z_image.body).first, 576);

  // Which report is drawn: the sections of a report make its image taller, so a report with
  // sections on the drawn side stands out from one without.
  const auto with = render_test::XReport();
  auto without = with;
  without.clear_sections();
  const auto close_of = [](const proto::report::TZXReport& z) {
    proto::message::TRequest r;
    r.set_command(proto::message::COMMAND_CLOSE_SHIFT);
    SetProtoDateTime(*r.mutable_close_shift()->mutable_close_time(), Now());
    *r.mutable_close_shift()->mutable_z_report() = z;
    return r;
  };
  const auto report_of = [](const proto::report::TZXReport& zx) {
    proto::message::TRequest r;
    r.set_command(proto::message::COMMAND_REPORT);
    r.mutable_report()->set_report(proto::report::REPORT_X);
    SetProtoDateTime(*r.mutable_report()->mutable_date_time(), Now());
    *r.mutable_report()->mutable_zx_report() = zx;
    return r;
  };
  const auto answer_of = [](int command, const proto::report::TZXReport& zx) {
    proto::message::TResponse r;
    r.set_command(static_cast<proto::message::TOfdCommand>(command));
    r.mutable_result()->set_result_code(0);
    r.mutable_report()->set_report(proto::report::REPORT_Z);
    *r.mutable_report()->mutable_zx_report() = zx;
    return r;
  };
  const struct {
    const char* what;
    proto::message::TRequest request;
    std::optional<proto::message::TResponse> response;
    bool tall;
  } cases[] = {
      {"a close stored offline, drawn from its request", close_of(with), std::nullopt, true},
      {"the same without sections", close_of(without), std::nullopt, false},
      {"a close drawn from the OFD's answer", close_of(without), answer_of(2, with), true},
      {"the answer's report wins", close_of(with), answer_of(2, without), false},
      {"a report stored offline", report_of(with), std::nullopt, true},
      {"a report drawn from the OFD's answer", report_of(without), answer_of(3, with), true},
  };
  std::uint32_t document = 1;
  std::int32_t short_height = 0;
  std::vector<std::pair<const char*, std::int32_t>> tall;
  for (const auto& c : cases) {
    Journal(40, document, c.request, c.response ? &*c.response : nullptr);
    const TImageAnswer image = Image(40, document++);
    ASSERT_EQ(image.status, 200) << c.what << ": " << image.body.substr(0, 200);
    const std::int32_t height = PngSize(image.body).second;
    if (c.tall)
      tall.emplace_back(c.what, height);
    else if (short_height == 0)
      short_height = height;
    else
      EXPECT_EQ(height, short_height) << c.what;
  }
  for (const auto& [what, height] : tall) EXPECT_GT(height, short_height + 50) << what;
}

TEST_F(DocumentImageTest, FailureCodesAndTheRegisterGivenBack) {
  SaveOperator(kCashierPin, lrCashier, {reg_id_});
  SavedID(3102);
  ASSERT_EQ(Money(kOfd), 0);
  const auto [m_shift, m_document] = Newest(6);
  const struct {
    const char* what;
    TImageAnswer answer;
    std::int64_t code;
  } cases[] = {
      {"a money placement", Image(m_shift, m_document), 50},
      {"shift -1", Image(-1, 1), 2},
      {"document -1", Image(1, -1), 2},
      {"no such document", Image(77, 1), 37},
      {"shift 0 is looked up", Image(0, 1), 37},
      {"width 8193", Image(1, 1, {{"image_width", 8193}}), 2},
      {"width beyond 32 bits signed", Image(1, 1, {{"image_width", 4294967295u}}), 2},
      {"scale 20", Image(1, 1, {{"image_scale", 20}}), 2},
      {"scale 0.01", Image(1, 1, {{"image_scale", 0.01}}), 2},
      {"unknown register", Image({{"fr_shift_number", 1}}, kAdminPin, 9999), 17},
      {"misfit body", Image({{"fr_shift_number", "many"}}), 73},
      {"no PIN", Image({{"fr_shift_number", 1}}, ""), 5},
      {"a cashier not bound to it", Image({{"fr_shift_number", 1}}, kCashierPin, 3102), 72},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.code, c.code) << c.what << ": " << c.answer.body.substr(0, 200);
    EXPECT_NE(c.answer.status, 200) << c.what;
  }
  // A bound cashier may fetch images; every failure gave the register back.
  EXPECT_EQ(
      Image({{"fr_shift_number", m_shift}, {"shift_document_number", m_document}}, kCashierPin)
          .code,
      50);
  EXPECT_EQ(h_.Call("GetTransactionList", Body({{"kkm_ofd_id", kOfd}})).code, 0);
}

TEST_F(DocumentImageTest, RefusedSizeIsRefusedBeforeTheRegisterIsTaken) {
  h_.Service().exclusive_use_limits.busy_limit = std::chrono::seconds(1);
  TKKMHold held = h_.Service().GetKKM(1, kOfd);
  EXPECT_EQ(Image(1, 1, {{"image_width", 9000}}).code, 2);
  EXPECT_EQ(Image(1, 1, {{"image_scale", 11}}).code, 2);
  EXPECT_EQ(Image(1, 1).code, 69) << "the register is held";
}

// The register goes back before the drawing, whatever the drawing then does; a PNG that cannot be
// written or comes out empty fails the call with 1 instead of answering an empty image.
TEST_F(DocumentImageTest, FailedDrawingFailsTheCallWithTheRegisterGivenBackBeforeIt) {
  // Any journalled document serves: the drawing is the test's own.
  ASSERT_EQ(Money(kOfd), 0);
  const auto [shift, document] = Newest(6);
  h_.Service().exclusive_use_limits.busy_limit = std::chrono::seconds(1);
  // While the image is drawn, the register can be taken (69 after a second if not).
  const auto take_register = [&] {
    h_.Service().GetKKM(1, kOfd).Release(false);
    return true;
  };
  const struct {
    const char* what;
    std::function<std::string()> draw;
    std::int64_t code;
  } cases[] = {
      {"PNG not written", []() -> std::string { throw CreateResultError(22, "png: cannot write"); },
       1},
      {"empty PNG", [] { return std::string(); }, 1},
      {"drawing failed", []() -> std::string { throw CreateResultError(29); }, 29},
  };
  for (const auto& c : cases) {
    bool free_while_drawn = false;
    h_.Service().draw_stored_document = [&](auto&&...) {
      free_while_drawn = take_register();
      return c.draw();
    };
    const TImageAnswer failed = Image(shift, document);
    EXPECT_EQ(failed.code, c.code) << c.what << ": " << failed.body.substr(0, 200);
    EXPECT_NE(failed.status, 200) << c.what;
    EXPECT_TRUE(free_while_drawn) << c.what;
    EXPECT_EQ(LocalName(), "Till 1") << c.what;
  }
  h_.Service().draw_stored_document = [](auto&&...) { return std::string("drawn"); };
  const TImageAnswer drawn = Image(shift, document);
  EXPECT_EQ(drawn.status, 200);
  EXPECT_EQ(drawn.body, "drawn");
}

// Fonts that did not load: an image request answers with why, naming the folders looked in, and
// takes no register.
TEST_F(DocumentImageTest, WithoutFontsTheAnswerNamesTheFoldersTried) {
  static TTextEngine none(FindFontFiles({"/nonexistent/korvane-fonts", "/nonexistent/share"}));
  h_.Service().text_engine = []() -> TTextEngine& { return none; };
  h_.Service().exclusive_use_limits.busy_limit = std::chrono::seconds(1);
  TKKMHold held = h_.Service().GetKKM(1, kOfd);
  const TAnswer a = h_.Call("GetDocumentImage", Body({{"kkm_ofd_id", kOfd},
                                                      {"fr_shift_number", 1},
                                                      {"shift_document_number", 1}}));
  EXPECT_EQ(a.status, 500) << a;
  EXPECT_EQ(a.code, 29) << a;
  ASSERT_TRUE(a.data.is_string()) << a;
  const std::string why(a.data.as_string());
  EXPECT_TRUE(why.starts_with("Document images cannot be drawn: Ubuntu Mono")) << why;
  EXPECT_NE(why.find(R"("/nonexistent/korvane-fonts", "/nonexistent/share")"), std::string::npos)
      << why;
}

// Four images of the largest size asked of one register: they wait for their share of the
// drawing budget without the register, and the one drawn has given it back, so a sale on that
// register is answered while they are all still unfinished.
TEST_F(DocumentImageTest, ASaleIsServedWhileFourLargestImagesOfItsRegisterWait) {
  ASSERT_EQ(Money(kOfd), 0);
  const auto [shift, document] = Newest(6);
  h_.Service().exclusive_use_limits.busy_limit = std::chrono::seconds(3);
  std::mutex mutex;
  std::condition_variable cv;
  bool sale_answered = false;
  int entered = 0, saw_the_sale = 0;
  h_.Service().draw_stored_document = [&](auto&&...) {
    std::unique_lock lock(mutex);
    ++entered;
    cv.notify_all();
    if (cv.wait_for(lock, 30s, [&] { return sale_answered; })) ++saw_the_sale;
    return std::string("drawn");
  };
  std::vector<TImageAnswer> answers(4);
  std::vector<std::jthread> callers;
  for (auto& answer : answers)
    // Named in the capture: clang before 16 cannot capture a structured binding.
    callers.emplace_back([&, &shift = shift, &document = document] {
      answer = Image(shift, document, {{"image_width", kMaxImageWidth}});
    });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered > 0; }));
  }
  const TImageSlots& slots = h_.Service().image_slots;
  for (int i = 0; i < 3000 && slots.Waiting() < 3; ++i) std::this_thread::sleep_for(5ms);
  h_.Ofd().Push(fakes::TicketAnswer("S-1"));
  const TAnswer sale = h_.Call("TradeOperation", Body(fakes::CashSaleBody(kOfd)));
  {
    std::lock_guard lock(mutex);
    sale_answered = true;
    EXPECT_EQ(entered, 1) << "one image of the largest size is drawn at a time";
  }
  cv.notify_all();
  callers.clear();
  EXPECT_EQ(sale.code, 0) << sale;
  EXPECT_EQ(saw_the_sale, 4) << "every image was finished after the sale";
  for (const auto& a : answers) EXPECT_EQ(a.body, "drawn");
}

// Images are drawn on the requests' own threads, never on the main thread, and within the pixel
// budget: of five images 4096 px wide, three fit at once and the others wait for their share.
TEST_F(DocumentImageTest, ImagesDrawnAtOnceStayWithinThePixelBudgetOffTheMainThread) {
  constexpr int kRequests = 5;
  constexpr std::int32_t kWidth = 4096;
  const auto fit = static_cast<int>(kImagePixelBudget / ImagePixelsInFlight(kWidth));
  ASSERT_EQ(fit, 3);
  std::vector<std::pair<std::int64_t, std::int64_t>> documents;
  for (int i = 0; i < kRequests; ++i) {
    SavedID(3200 + i);
    ASSERT_EQ(Money(3200 + i), 0);
    documents.push_back(Newest(6, 3200 + i));
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  int drawing = 0, most_drawing = 0, on_main_thread = 0;
  h_.Service().draw_stored_document = [&](auto&&...) {
    std::unique_lock lock(mutex);
    if (IsMainThread()) ++on_main_thread;
    most_drawing = std::max(most_drawing, ++drawing);
    cv.wait_for(lock, 30s, [&] { return go; });
    --drawing;
    return std::string("drawn");
  };
  std::vector<TImageAnswer> answers(kRequests);
  std::vector<std::jthread> callers;
  for (int i = 0; i < kRequests; ++i)
    callers.emplace_back([&, i] {
      answers[i] = Image({{"fr_shift_number", documents[i].first},
                          {"shift_document_number", documents[i].second},
                          {"image_width", kWidth}},
                         kAdminPin, 3200 + i);
    });
  // Every request has come in: drawing, or waiting for its share.
  const TImageSlots& slots = h_.Service().image_slots;
  const auto arrived = [&] {
    std::lock_guard lock(mutex);
    return drawing + slots.Waiting() >= kRequests;
  };
  for (int i = 0; i < 3000 && !arrived(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(slots.Waiting(), kRequests - fit);
  EXPECT_EQ(slots.PixelsInFlight(), fit * ImagePixelsInFlight(kWidth));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(drawing, fit);
    go = true;
  }
  cv.notify_all();
  callers.clear();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "drawn");
  }
  EXPECT_EQ(most_drawing, fit);
  EXPECT_EQ(on_main_thread, 0);
  EXPECT_EQ(slots.PixelsInFlight(), 0);
}

// A cashier's images of the largest size fill the budget and the cashier's share of the queue:
// one more of that cashier is answered busy at once with nothing drawn, another caller's still
// waits, and a small reprint goes ahead of all those waiting.
TEST_F(DocumentImageTest, ASmallImageGoesAheadOfOneCashiersLargestAndItsOneTooManyIsBusy) {
  SaveOperator(kCashierPin, lrCashier, {reg_id_});
  ASSERT_EQ(Money(kOfd), 0);
  const auto [shift, document] = Newest(6);
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::int32_t> drawn;
  h_.Service().draw_stored_document = [&](const auto&, const auto&, const auto&, std::int32_t width,
                                          float) {
    std::unique_lock lock(mutex);
    drawn.push_back(width);
    cv.notify_all();
    if (width == kMaxImageWidth) cv.wait_for(lock, 30s, [&] { return go; });
    return std::string("drawn");
  };
  const auto image = [&, &shift = shift, &document = document](std::string_view pin,
                                                               std::int32_t width) {
    return Image(
        {{"fr_shift_number", shift}, {"shift_document_number", document}, {"image_width", width}},
        pin);
  };
  constexpr int kLargest = 4;  // one drawn, three waiting: as many as one caller may have
  std::vector<TImageAnswer> largest(kLargest);
  std::vector<std::jthread> callers;
  for (auto& answer : largest)
    callers.emplace_back([&] { answer = image(kCashierPin, kMaxImageWidth); });
  const TImageSlots& slots = h_.Service().image_slots;
  for (int i = 0; i < 3000 && slots.Waiting() < kLargest - 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(slots.Waiting(), kLargest - 1);
  const TImageAnswer too_many = image(kCashierPin, kMaxImageWidth);
  EXPECT_EQ(too_many.status, 500);
  EXPECT_EQ(too_many.code, 69);
  // The bound is the cashier's: another caller's largest image waits.
  TImageAnswer other;
  callers.emplace_back([&] { other = image(kAdminPin, kMaxImageWidth); });
  for (int i = 0; i < 3000 && slots.Waiting() < kLargest; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(slots.Waiting(), kLargest);
  const TImageAnswer reprint = image(kAdminPin, 384);
  EXPECT_EQ(reprint.body, "drawn");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(drawn, (std::vector<std::int32_t>{kMaxImageWidth, 384}));
    go = true;
  }
  cv.notify_all();
  callers.clear();
  for (const auto& a : largest) EXPECT_EQ(a.body, "drawn");
  EXPECT_EQ(other.body, "drawn");
}

}  // namespace
}  // namespace korvane::service_test
