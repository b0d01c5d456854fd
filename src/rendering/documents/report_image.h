// The image of an X, Z, section or cashier report: the bilingual Kazakh/Russian layout with the
// organisation's header, the report's title, the figures by section, the VAT totals by rate and
// operation, the payments by operation and means of payment, the non-nullable sums at the start
// of the shift and now, the shift's totals with the cash in the drawer and the revenue, and the
// shift number, report time and register numbers.
//
// Drawing runs on the caller's thread with objects of its own; calls on different threads run
// in parallel.
#pragma once

#include <cstdint>
#include <string>

#include "cashregister/journal/cash_register.h"
#include "cashregister/proto/report.pb.h"
#include "rendering/canvas/canvas.h"

namespace korvane {

// What the report shows besides the report message.
struct TReportContext {
  // Passed by the caller and left out of the image: a report's copy carries no copy mark (a
  // receipt's does).
  bool is_copy = false;
  TRegInfoRecord reg_info;
};

// Draws every row of the report on `canvas`, the pen starting at (1, 10); returns the pen's y
// after the last row. An operation or payment type outside the protocol's lists is left out of
// the payment grid and printed without a name elsewhere.
double LayoutZXReport(TCanvas& canvas, const proto::report::TZXReport& report,
                      proto::report::TReportTypeEnum type, const TReportContext& context);

// The report as PNG bytes, `width` pixels wide (0: 384) at `scale` pixels per unit (not above 0:
// 1); the height is that of the rows drawn, at most 8192 pixels. A refused size fails with code 2
// before anything is drawn.
std::string DrawZXReport(const proto::report::TZXReport& report,
                         proto::report::TReportTypeEnum type, const TReportContext& context,
                         std::int32_t width, float scale);

}  // namespace korvane
