// Turns a caller's ticket (TSimpleTicketRequest) into the protocol ticket the register completes
// and sends. Every number from the caller is checked here, before it reaches a message: a value
// the protocol cannot carry is refused with its result code instead of being sent as a zero, cut
// or wrapped, and no generated enum setter sees a number its enumeration does not list.
//
// Failures raise EResultError with the code (foundation/core/result_codes.h).
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include "cashregister/proto/ticket.pb.h"
#include "service/models/fiscal_models.h"

namespace korvane {

using TTicketItems = google::protobuf::RepeatedPtrField<proto::ticket::TItem>;
using TTicketTaxes = google::protobuf::RepeatedPtrField<proto::ticket::TTax>;

// Fills the ticket from the request: operation (2 outside the enumeration), items (45 none,
// 46 the first not a commodity, 50 an unset type), payments, taxes (89, 88), amounts, customer
// and free pairs, date and operator as the request holds them. Markup and discount lines are
// first merged into the commodity before them, which rewrites source.items.
void BuildTicketRequest(proto::ticket::TTicketRequest& ticket, TSimpleTicketRequest& source);

// Appends one commodity item: 46 no name, 81 no unit code, 82 no section, 47 a quantity that is
// not a positive count of thousandths within 32 bits, 94 / 95 a price / sum that is not above
// 0.00 at hundredths.
void BuildTicketItemCommodity(const TSimpleCommodity& commodity, TTicketItems& items);
// Append one markup or discount item; called only with a sum above 0.
void BuildTicketItemMarkup(const TSimpleModifier& modifier, TTicketItems& items);
void BuildTicketItemDiscount(const TSimpleModifier& modifier, TTicketItems& items);

// A VAT tax of the given regime (callers pass only taxation types 100..103): the rate in
// thousandths of a percent, truncated (2 for a rate outside 0..100 %); a negative sum is 53.
proto::ticket::TTax BuildTicketTax(const TSimpleTax& tax);

// 89 when two taxes of the list have the same rate in thousandths.
void CheckTaxPercentUnique(const TTicketTaxes& taxes);

}  // namespace korvane
