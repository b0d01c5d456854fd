// The receipt image of a journalled fiscal ticket (sale, purchase and their refunds): the
// bilingual Kazakh/Russian layout with the organisation's header, the ticket lines, totals,
// taxes and payments, the OFD's name and receipt-check address beside the QR code, the shift,
// document and register numbers, the fiscal sign, the VAT certificate and the advertisements.
//
// Drawing runs on the caller's thread with objects of its own; calls on different threads run
// in parallel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cashregister/journal/cash_register.h"
#include "cashregister/ofd/ofd_record.h"
#include "cashregister/proto/message.pb.h"
#include "rendering/canvas/canvas.h"

namespace korvane {

// What the receipt shows besides the journalled request.
struct TReceiptContext {
  bool is_copy = false;  // adds "*** КОПИЯ ДОКУМЕНТА ***" above the title
  TRegInfoRecord reg_info;
  TVATCertificate vat_certificate;
  std::vector<TSimpleTicketAD> ads;
  TOfdRecord ofd;  // name and consumer-site address
};

// Draws every row of the receipt on `canvas`, the pen starting at (2, 5); returns the pen's y
// after the last row. Reads `request.ticket()` and `request.service().reg_info().kkm()`.
double LayoutTicket(TCanvas& canvas, const proto::message::TRequest& request,
                    const TReceiptContext& context);

// The receipt as PNG bytes, `width` pixels wide (0: 384) at `scale` pixels per unit (not above
// 0: 1); the height is that of the rows drawn, at most 8192 pixels. A refused size fails with
// code 2 before anything is drawn, a failed PNG with code 22 (save_error); a ticket whose
// numbers cannot be read fails like any other unexpected failure.
std::string DrawTicket(const proto::message::TRequest& request, const TReceiptContext& context,
                       std::int32_t width, float scale);

}  // namespace korvane
