/*
 * Lays out the receipt of a ticket request on a canvas and encodes it as a PNG. DrawTicket creates
 * the image, and LayoutTicket draws every row through a TReceiptLayout and returns the pen's final
 * y, which becomes the image height. TReceiptLayout::Draw fixes the order: head, operation title,
 * items, totals, payments, customer IIN, OFD rows beside the QR code, footer and advertisements.
 * Each step draws at the shared pen and moves it down. The one-, two- and three-column templates
 * are reused for every row, their cells reset by SetCells before each draw.
 */
#include "rendering/documents/receipt.h"

#include <array>
#include <string_view>

#include "cashregister/proto/proto_convert.h"
#include "rendering/canvas/document_image.h"
#include "rendering/canvas/qr_code.h"
#include "rendering/documents/document_layout.h"
#include "rendering/documents/measure_units.h"
#include "rendering/documents/text_formats.h"

namespace korvane {

namespace {

using proto::ticket::TTicketRequest;

// Indexed by the ticket's operation number, 0 to 3.
constexpr std::array<std::string_view, 4> kOperationTitles = {
    "Сатып алу / Покупка", "Сатып алу бойынша қайтарым / Возврат покупки", "Сатылым / Продажа",
    "Сату бойынша қайтарым / Возврат продажи"};

// Indexed by the payment type; index 0 is also what any out-of-range type prints.
constexpr std::array<std::string_view, 5> kPaymentLabels = {"Қолма-қол ақшамен\rНаличными",
                                                            "Картамен / Картой", "Кредитом",
                                                            "Тарой", "Мобильді / Мобильный (QR)"};

// A ticket of this system is one of the four operations; another number prints no title.
std::string_view OperationTitle(int operation) {
  // Both bounds are checked before indexing; an empty view still draws the title row, only without
  // text.
  if (operation < 0 || operation >= static_cast<int>(kOperationTitles.size())) return {};
  return kOperationTitles[operation];
}

// Any other payment type is printed as cash.
std::string_view PaymentLabel(int type) {
  if (type < 0 || type >= static_cast<int>(kPaymentLabels.size())) return kPaymentLabels[0];
  return kPaymentLabels[type];
}

std::string ReplaceAll(std::string text, std::string_view what, std::string_view with) {
  // After each replacement the search resumes past the inserted text, so a replacement containing
  // `what` is not replaced again.
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
  return text;
}

TMoney Money(const proto::common::TMoney& m) {
  return ProtoMoneyToCurrency(m);
}

std::string FiscalSign(const TTicketRequest& t) {
  // A nonzero offline number is printed with автономный after a \r; otherwise the stored document
  // number is the sign.
  if (t.offline_ticket_number() != 0)
    return std::to_string(t.offline_ticket_number()) + "\rавтономный";
  return t.printed_document_number_old();
}

std::string VATCertificateText(const TVATCertificate& v) {
  // Only a printable certificate with both a series and a number gives text; otherwise its footer
  // cell stays empty.
  if (!v.is_printable || v.series.empty() || v.number.empty()) return {};
  return "ҚҚС сериясы\rНДС серия \r" + v.series + "\r" + " № " + v.number;
}

// The receipt's rows, drawn one under another at the pen.
class TReceiptLayout : public TDocumentRows {
 public:
  explicit TReceiptLayout(TCanvas& canvas)
      : TDocumentRows(canvas, 2, 5), three_(ThreeColumnRow(canvas)) {}

  void Draw(const proto::message::TRequest& request, const TReceiptContext& context);

 private:
  void Three(const TCell& a, const TCell& b, const TCell& c, double gap) {
    SetCells(three_, {a, b, c});
    pen_.Draw(three_, gap);
  }

  // 10 % centred; 59 %; 30 % right-aligned.
  static TDrawableRow ThreeColumnRow(const TCanvas& canvas) {
    TDrawableRow row(kColorNull, kColorNull);
    PDrawableField number = row.AddField();
    number->Width = GetWidth(canvas, 10);
    number->TextSettings.HorzAlign = C;
    row.AddField()->Width = GetWidth(canvas, 59);
    PDrawableField sum = row.AddField();
    sum->Width = GetWidth(canvas, 30);
    sum->TextSettings.HorzAlign = R;
    return row;
  }

  void Items(const TTicketRequest& t);
  void Totals(const TTicketRequest& t);
  void Payments(const TTicketRequest& t);
  void OfdAndQRCode(const TTicketRequest& t, const TOfdRecord& ofd);
  void Footer(const proto::message::TRequest& request, const TVATCertificate& vat);

  TDrawableRow three_;
};

void TReceiptLayout::Draw(const proto::message::TRequest& request, const TReceiptContext& context) {
  const TTicketRequest& t = request.ticket();
  Head(context.reg_info, 15, context.is_copy);
  // The title is centred and bold; gap 5 separates it from the first item.
  One({W(99), std::string(OperationTitle(t.operation())), C, L, fsBold}, 5);
  Items(t);
  Separator(15);
  Totals(t);
  Payments(t);
  Separator(15);
  // The customer row and its separator appear only when the extension options carry a non-empty
  // IIN or BIN.
  if (t.has_extension_options() && !t.extension_options().customer_iin_or_bin().empty()) {
    One({W(99),
         "Сатып алушының ЖСН (БСН)\rИИН (БИН) покупателя\r" +
             t.extension_options().customer_iin_or_bin(),
         C},
        0);
    Separator(0);
  }
  OfdAndQRCode(t, context.ofd);
  Footer(request, context.vat_certificate);
  // The fiscal sign is computed once and put in place of every ${ticket_number} in each
  // advertisement, and a separator follows each advertisement.
  const std::string sign = FiscalSign(t);
  for (const TSimpleTicketAD& ad : context.ads) {
    One({W(99), ReplaceAll(ad.Text, "${ticket_number}", sign), L}, 0);
    Separator(0);
  }
}

void TReceiptLayout::Items(const TTicketRequest& t) {
  // n counts only commodities, so markups and discounts get no line number.
  int n = 0;
  for (const proto::ticket::TItem& item : t.items()) {
    switch (item.type()) {
      case proto::ticket::ITEM_TYPE_COMMODITY: {
        const proto::ticket::TCommodity& c = item.commodity();
        ++n;
        // Each commodity takes two rows: its number and name, then quantity, unit, price and the
        // bold sum; code 796, for example, puts дана/шт between quantity and price.
        Two({W(10), std::to_string(n)}, {W(89), c.name()}, 0);
        const std::string line = FormatQuantity(c.quantity()) + " " +
                                 GetMeasureUnitShortName(c.measure_unit_code()) + " x " +
                                 FormatPrice(Money(c.price())) + " ₸";
        Three({W(10), "", C}, {W(59), line}, {W(30), FormatAmount(Money(c.sum())), R, L, fsBold},
              0);
        break;
      }
      case proto::ticket::ITEM_TYPE_MARKUP:
      case proto::ticket::ITEM_TYPE_DISCOUNT: {
        // Markups and discounts share TModifier, so one branch prints either by its name and sum.
        const proto::ticket::TModifier& m =
            item.type() == proto::ticket::ITEM_TYPE_MARKUP ? item.markup() : item.discount();
        Three({W(10), "", C}, {W(59), m.name()}, {W(30), FormatAmount(Money(m.sum())), R}, 0);
        break;
      }
      default:  // storno lines and unset ones are not printed
        break;
    }
  }
}

void TReceiptLayout::Totals(const TTicketRequest& t) {
  const proto::ticket::TAmounts& a = t.amounts();
  // Discount and markup totals print only when present and above zero; a zero amount leaves no
  // row.
  if (a.has_discount() && Money(a.discount().sum()).value > 0)
    Two({W(69), "Жеңілдік / Скидка"}, {W(30), FormatAmount(Money(a.discount().sum())), R}, 0);
  if (a.has_markup() && Money(a.markup().sum()).value > 0)
    Two({W(69), "Үстеме / Наценка"}, {W(30), FormatAmount(Money(a.markup().sum())), R}, 0);
  // The total is bold at size 24, the only cell here not at the default 18.
  Two({W(50), "Барлығы / Итого", L, C}, {W(49), FormatAmount(Money(a.total())), R, L, fsBold, 24},
      5);
  bool first = true;
  for (const proto::ticket::TTax& tax : t.taxes()) {
    // Only the first tax row carries the VAT label; later rates print beside an empty label cell.
    Three({W(40), first ? "Оның ішінде ҚҚС\rВ том числе НДС" : ""},
          {W(19), FormatRate(tax.percent()), R, C}, {W(40), FormatAmount(Money(tax.sum())), R, C},
          0);
    first = false;
  }
  pen_.Skip(10);
}

void TReceiptLayout::Payments(const TTicketRequest& t) {
  const proto::ticket::TAmounts& a = t.amounts();
  // With no payment records, the whole amount taken is printed as cash.
  if (t.payments().empty())
    Two({W(69), "Қолма-қол ақшамен / Наличными", L, C},
        {W(30), FormatAmount(Money(a.taken())), R, C}, 0);
  for (const proto::ticket::TPayment& p : t.payments())
    Two({W(69), std::string(PaymentLabel(p.type())), L, C},
        {W(30), FormatAmount(Money(p.sum())), R, C}, 0);
  // Change prints only when present and above zero.
  if (a.has_change() && Money(a.change()).value > 0)
    Two({W(69), "Қайтарым / Сдача", L, C}, {W(30), FormatAmount(Money(a.change())), R, C}, 0);
}

void TReceiptLayout::OfdAndQRCode(const TTicketRequest& t, const TOfdRecord& ofd) {
  // The code stands right of the OFD rows, from 60 % of the width to the right edge.
  const double left = W(60) + 5;
  const double top = pen_.Y() + 5;
  const double right = W(100) - 5;
  pen_.Skip(15);
  // The OFD cells are 60 % plus 5 wide, so their text ends at the code box's left edge.
  One({W(60) + 5, "ФДО / ОФД\r" + ofd.name, L}, 15);
  One({W(60) + 5, "Чекті тексеру\rПроверка чека\r" + ofd.consumerAddress, L}, 0);
  // The separator's bottom, less 5, bounds the code's box from below.
  const TRect separator = Separator(15);
  const TQRMatrix code = EncodeQRCode(t.printed_ticket());
  const TRectF beside{left, top, right, separator.Bottom - 5.0};
  const double least = QRCodeLeastSide(canvas_, code);
  // Both sides must reach the least side the code needs; otherwise the code moves below.
  if (beside.Width() >= least && beside.Height() >= least) {
    DrawQRCode(canvas_, beside, code);
    return;
  }
  // Too narrow a receipt for a readable code beside the rows: it goes under them, centred.
  DrawQRCode(canvas_, {5, pen_.Y(), W(100) - 5.0, pen_.Y() + least}, code);
  pen_.Skip(least + 15);
}

void TReceiptLayout::Footer(const proto::message::TRequest& request, const TVATCertificate& vat) {
  const TTicketRequest& t = request.ticket();
  const proto::reginfo::TKkmRegInfo& kkm = request.service().reg_info().kkm();
  // Footer rows pair a left 54 % cell with a right 45 % cell; the first three are 5 apart, and the
  // last sits flush on the separator.
  Two({W(54), "Ауысым / Смена № " + std::to_string(t.fr_shift_number()), L, C},
      {W(45), "Оператор\r" + t.operator_().name(), L, C}, 5);
  Two({W(54), "Документ № " + std::to_string(t.shift_document_number()), L, C},
      {W(45), FormatDateTime(ProtoDateTimeToDateTime(t.date_time()), ", "), L, C}, 5);
  Two({W(54), "МЗН / ЗНМ \r" + kkm.serial_number(), L, C},
      {W(45), "МТН / РНМ \r" + kkm.fns_kkm_id(), L, C}, 5);
  // The same fiscal sign as the advertisements' ${ticket_number}.
  Two({W(54), "ФБ / ФП " + FiscalSign(t), L, C}, {W(45), VATCertificateText(vat), L, C}, 0);
  Separator(15);
}

}  // namespace

double LayoutTicket(TCanvas& canvas, const proto::message::TRequest& request,
                    const TReceiptContext& context) {
  TReceiptLayout layout(canvas);
  layout.Draw(request, context);
  // The pen's y after the last row is the height the image is cut at.
  return layout.Y();
}

std::string DrawTicket(const proto::message::TRequest& request, const TReceiptContext& context,
                       std::int32_t width, float scale) {
  TDocumentImage image(width, scale);
  // The layout finishes before Finish receives the height, so the image ends just below the last
  // row.
  return image.Finish(LayoutTicket(image.Canvas(), request, context));
}

}  // namespace korvane
