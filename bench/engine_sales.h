// The protocol request that TradeOperation builds for the shared cash sale, for benchmarks that
// sell through the engine alone as the reference of sales over HTTP.
#pragma once

#include <boost/json.hpp>
#include <cstdint>

#include "cashregister/proto/message.pb.h"
#include "foundation/core/json_mapper.h"
#include "service/models/fiscal_models.h"
#include "service/models/ticket_builder.h"
#include "tests/fakes/trade_requests.h"

namespace korvane::bench {

inline proto::message::TRequest SaleMessage(std::uint32_t ofd_id) {
  TSimpleTicketRequest source =
      FromJson<TSimpleTicketRequest>(boost::json::serialize(fakes::CashSaleBody(ofd_id)));
  source.date_time = Now();
  source.operator_.id = 1;
  source.operator_.name = "Administrator";
  proto::message::TRequest r;
  r.set_command(proto::message::COMMAND_TICKET);
  BuildTicketRequest(*r.mutable_ticket(), source);
  return r;
}

}  // namespace korvane::bench
