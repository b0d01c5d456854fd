#include "service/models/ticket_response.h"

#include <array>
#include <span>
#include <string_view>

#include <boost/json/parse.hpp>

#include "cashregister/proto/message.pb.h"
#include "cashregister/proto/proto_json.h"
#include "foundation/core/utils.h"
#include "service/models/extended_response.h"

namespace korvane {
namespace {

// Removes every key of the object that names one of the variants but not the selected one
// (keys compared without letter case).
void KeepOnlyVariant(boost::json::object& obj, std::span<const std::string_view> variants,
                     int selected) {
  for (int v = 0; v < static_cast<int>(variants.size()); ++v) {
    if (v == selected) continue;
    for (auto it = obj.begin(); it != obj.end();) {
      if (EqualsIgnoreCase(std::string_view(it->key().data(), it->key().size()), variants[v]))
        it = obj.erase(it);
      else
        ++it;
    }
  }
}

int IntOf(const boost::json::object& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->value().is_int64() ? static_cast<int>(it->value().get_int64()) : -1;
}

}  // namespace

boost::json::object PruneTicketRequestJSON(const proto::ticket::TTicketRequest& ticket) {
  boost::json::object obj = boost::json::parse(ProtoToJson(ticket)).as_object();
  // Indexed by domain type: the detail object each type carries ("" for none).
  static constexpr std::array<std::string_view, 6> kDomainDetail = {"", "services", "gasoil",
                                                                    "", "taxi",     "parking"};
  if (auto* domain = obj.if_contains("domain"); domain && domain->is_object())
    KeepOnlyVariant(domain->as_object(), kDomainDetail, IntOf(domain->as_object(), "type"));
  // Indexed by item type: the sub-message each type carries ("" for the unset type).
  static constexpr std::array<std::string_view, 7> kItemVariant = {
      "",         "commodity",      "storno_commodity", "markup", "storno_markup",
      "discount", "storno_discount"};
  if (auto* items = obj.if_contains("itemsList"); items && items->is_array())
    for (auto& item : items->as_array())
      if (item.is_object())
        KeepOnlyVariant(item.as_object(), kItemVariant, IntOf(item.as_object(), "type"));
  return obj;
}

TExtendedTicketResponse BuildTicketResponse(const TCashRegister& reg,
                                            const proto::ticket::TTicketRequest& ticket,
                                            const TOfdList& ofd_list) {
  TExtendedTicketResponse a;
  FillExtendedResponse(a, reg, proto::message::COMMAND_TICKET);
  a.operator_name = ticket.operator_().name();  // the ticket's own, also in a reprint
  a.fiscal_id = ticket.printed_document_number_old();
  a.qr_code = ticket.printed_ticket();
  for (const TOfdRecord& ofd : ofd_list) {
    if (!EqualsIgnoreCase(ofd.uid, reg.ofd_uid)) continue;
    a.ofd_name = ofd.name;
    a.ofd_url = ofd.consumerAddress;
  }
  a.body = PruneTicketRequestJSON(ticket);
  return a;
}

}  // namespace korvane
