/*
 * Picks the renderer for a journalled request by its command. Tickets go to DrawTicket with the
 * full receipt context. Shift closes and reports go to DrawZXReport with only the copy flag and
 * registration data. A report comes from the response when the response carries one, otherwise
 * from the request; a shift close drawn from its request is always titled as a Z report.
 */
#include "rendering/documents/stored_document_image.h"

#include "foundation/core/result_codes.h"
#include "rendering/documents/report_image.h"

namespace korvane {

std::string DrawStoredDocument(const proto::message::TRequest& request,
                               const proto::message::TResponse& response,
                               const TReceiptContext& context, std::int32_t width, float scale) {
  const TReportContext report_context{context.is_copy, context.reg_info};
  // Both a report and a ZX report inside it are needed; otherwise the request's own report is
  // used.
  const bool answered = response.has_report() && response.report().has_zx_report();
  switch (request.command()) {
    case proto::message::COMMAND_TICKET:
      return DrawTicket(request, context, width, scale);
    case proto::message::COMMAND_CLOSE_SHIFT:
      // The response's own report type picks the title, not REPORT_Z.
      if (answered)
        return DrawZXReport(response.report().zx_report(), response.report().report(),
                            report_context, width, scale);
      return DrawZXReport(request.close_shift().z_report(), proto::report::REPORT_Z, report_context,
                          width, scale);
    case proto::message::COMMAND_REPORT:
      if (answered)
        return DrawZXReport(response.report().zx_report(), response.report().report(),
                            report_context, width, scale);
      return DrawZXReport(request.report().zx_report(), request.report().report(), report_context,
                          width, scale);
    default:
      // Any other command throws with unknown_item_type before any image is made.
      throw CreateResultError(rc::unknown_item_type);
  }
}

}  // namespace korvane
