// The journal as the transaction endpoints read it: the commands a list holds and the short
// summary of each row's document. The rows of a period are read by the journal's own queries
// (TTransactionRowPages, FindTransactionRow in journal_store.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "cashregister/journal/journal_store.h"
#include "cashregister/proto/message.pb.h"

namespace korvane {

// The commands to list: the requested ones that are 1, 2, 3 or 6, in their order; all four when
// none remain; 1 appended when a fiscal number is asked for and tickets are not in the list.
std::vector<std::uint8_t> TransactionCommandList(std::span<const std::uint8_t> requested,
                                                 bool has_fiscal_id);

// The summary body of a decoded request by its command (ticket, close shift, report, money
// placement), or null for any other command. `listed` turns false for a ticket whose fiscal
// number is not the one asked for (an empty `fiscal_id` lists every ticket).
boost::json::value TransactionSummary(const proto::message::TRequest& request,
                                      const std::string& fiscal_id, bool& listed);

// The stored sub-message of a request as JSON (ticket, close shift, report, money placement), or
// null for any other command.
boost::json::value TransactionBody(const proto::message::TRequest& request);

}  // namespace korvane
