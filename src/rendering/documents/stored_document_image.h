// The image of a journalled document as its stored messages hold it: a ticket as a receipt, a
// shift close as its Z report, a report as its X, Z, section or cashier report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cashregister/proto/message.pb.h"
#include "rendering/documents/receipt.h"

namespace korvane {

// PNG bytes of the stored request (and the OFD's response, when the journal holds one), drawn
// with what `context` gives: everything for a receipt, the copy mark and the registration data
// for a report. A shift close or a report is drawn from the OFD's answer when it carries the
// report, else from the report inside the request. Any other command fails with code 50
// (unknown_item_type); the renderers' failures pass through (2 for a refused size, 22 for a PNG
// that cannot be written).
std::string DrawStoredDocument(const proto::message::TRequest& request,
                               const proto::message::TResponse& response,
                               const TReceiptContext& context, std::int32_t width, float scale);

using TStoredDocumentDrawer =
    std::function<std::string(const proto::message::TRequest&, const proto::message::TResponse&,
                              const TReceiptContext&, std::int32_t, float)>;

}  // namespace korvane
