// GetDocumentImage: a journalled receipt or report of one register as a PNG image. The drawing
// runs on the request's own thread, so a large image never holds up the main loop, and the images
// drawn at a time share one budget of pixels (image_slots.h).
#include "cashregister/journal/journal.h"
#include "foundation/core/result_codes.h"
#include "rendering/canvas/document_image.h"
#include "service/core/korvane_main.h"
#include "service/endpoints/request_guard.h"
#include "service/models/fiscal_models.h"

namespace korvane {

void TKorvaneMain::GetDocumentImage(TRequestGuard& guard, TRestResponse& response) {
  const auto body = guard.ReadRequest<TSimpleReprintRequest>();
  // A refused size is refused before the register is taken: a caller asking for an image too
  // large to draw must not hold up the register's sales while it waits.
  if (body.image_width > static_cast<std::uint32_t>(kMaxImageWidth))
    throw CreateResultError(rc::invalid_fields);
  const auto width = static_cast<std::int32_t>(body.image_width);
  const TImageSize size = CheckImageSize(width, body.image_scale);
  // Without its fonts no image can be drawn: the answer says why, as the start-up log did.
  if (const std::string problem = FontProblem(); !problem.empty()) {
    WriteLogE("GetDocumentImage: %s", {problem});
    BuildHttpResponse(guard.RequestID(), &response, problem, 500);  // 29, operation_failed
    return;
  }

  // The image's share of the drawing budget first: a request waiting to draw holds no register,
  // and the register goes back as soon as the document's data are copied, before the drawing.
  // Too many images of this PIN waiting already, or no share in time: busy, nothing drawn.
  TImageSlots::TSlot slot(image_slots, ImagePixelsInFlight(size.width),
                          guard.Operator().access_pin);
  TKKMHold kkm = guard.TakeKKM(body.kkm_ofd_id);
  // Given back unsaved: nothing was asked of the register yet.
  if (body.fr_shift_number < 0 || body.shift_document_number < 0)
    throw CreateResultError(rc::invalid_fields);
  proto::message::TRequest stored;
  proto::message::TResponse stored_response;
  const TResultRecord found = GetOperationData(*kkm, body.fr_shift_number,
                                               body.shift_document_number, stored, stored_response);
  if (found.ResultCode != rc::ok) {
    kkm.Release(true);
    throw CreateResultError(found.ResultCode);
  }

  std::string png;
  try {
    TReceiptContext context;
    context.is_copy = !body.is_original;
    context.reg_info = kkm->reg_info;
    context.vat_certificate = kkm->vat_certificate;
    if (stored.command() == proto::message::COMMAND_TICKET) {
      context.ads = kkm->GetAdsInfo();
      context.ofd = ofdList.GetOFDByUID(kkm->ofd_uid);
    }
    kkm.Release(true);
    png = draw_stored_document(stored, stored_response, context, width, body.image_scale);
  } catch (const std::exception& e) {
    if (kkm.Held()) kkm.Release(true);
    // save_error is what the renderers raise for a PNG that cannot be written.
    if (GetHelpContext(e) != rc::save_error) {
      WriteLogE("GetDocumentImage exception: [%s] %s",
                {GetExceptionClassName(e), GetExceptionText(e)});
      throw;
    }
    WriteLog("fmxBitmap.SaveToStream exception: [%s] %s",
             {GetExceptionClassName(e), GetExceptionText(e)}, ltInfo);
    // A PNG that cannot be written fails the call; an empty image would pass for a drawn one.
    throw CreateResultError(rc::unknown_result);
  }
  if (png.empty()) throw CreateResultError(rc::unknown_result);
  response.ResponseNo = 200;
  response.ContentType = "image/png";
  response.SetContentStream(std::move(png));
}

}  // namespace korvane
