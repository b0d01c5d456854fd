// The answer to a ticket, for the sale just made and for the reprint of a stored one: the
// register's state, the ticket's fiscal number and receipt-check text, its OFD's name and site,
// and the ticket itself as JSON.
#pragma once

#include <boost/json/object.hpp>

#include "cashregister/journal/cash_register.h"
#include "cashregister/proto/ticket.pb.h"
#include "service/config/ofd_directory.h"
#include "service/models/fiscal_models.h"

namespace korvane {

// The fiscal number and the QR text are the ones the register recorded in the ticket when it was
// accepted (or completed offline). The OFD name and site come from the last directory entry whose
// uid matches the register's (letter case ignored); none leaves both empty.
TExtendedTicketResponse BuildTicketResponse(const TCashRegister& reg,
                                            const proto::ticket::TTicketRequest& ticket,
                                            const TOfdList& ofd_list);

// The ticket in the answers' JSON form of messages, without the domain details and item variants
// that its types do not select.
boost::json::object PruneTicketRequestJSON(const proto::ticket::TTicketRequest& ticket);

}  // namespace korvane
