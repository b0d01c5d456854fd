/*
 * Builds shift reports from the register's own journal: the current shift's stored requests are
 * decoded one by one and folded into per-operation accumulators, which are then written into a
 * TZXReport together with the register's live sums and a checksum. BuildZXReport drives this pass
 * (AddRow, then AddTicket, then AddTaxes, then ReadTotalCounts and WriteOutput), and TAccumulators
 * is the only state shared along the way. ZXReport chooses the path by report type: a Z report
 * goes through DoCloseShift, an X report is built into a request and sent through
 * CompleteDocument, and any other type is only built locally. CheckTicketTaxGroups reuses
 * AddTicket on a single ticket to reject negative tax groups.
 */
#include "cashregister/engine/zx_report.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "cashregister/engine/document_journal.h"
#include "cashregister/engine/money_math.h"
#include "cashregister/engine/ofd_exchange.h"
#include "cashregister/engine/offline_queue.h"
#include "cashregister/engine/shifts.h"
#include "cashregister/journal/journal_store.h"
#include "cashregister/journal/lifetime_totals.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"
#include "foundation/core/format.h"
#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"

namespace korvane {
namespace {

using proto::common::TOperationTypeEnum;
using proto::message::TRequest;
using proto::message::TResponse;
using proto::report::TZXReport;

// Bound for arrays indexed directly by the operation enum value; AddRow drops tickets whose
// operation is not in 0..kOps-1.
constexpr int kOps = 4;
// Bound for the payment arrays; AddTicket skips payments whose type value falls outside
// 0..kPaymentTypes-1.
constexpr int kPaymentTypes = 5;

// A count and a sum kept together; markups and discounts change a total's sum without raising its
// count.
struct TCountSum {
  std::uint32_t count = 0;
  TMoney sum;
};

// Per-operation ticket figures; tickets_total_count comes from the register's lifetime totals,
// every other field from the shift's journal rows.
struct TTicketStats {
  std::uint32_t tickets_total_count = 0;
  std::uint32_t tickets_count = 0;
  TMoney tickets_sum;
  std::uint32_t offline_count = 0;
  TMoney discount_sum, markup_sum, change_sum;
  std::array<TCountSum, kPaymentTypes> payments{};
};

// Indexed by money-placement operation 0 or 1, matching the range AddRow accepts.
struct TPlacementStats {
  std::uint32_t operations_total_count = 0;
  std::uint32_t operations_count = 0;
  TMoney operations_sum;
  std::uint32_t offline_count = 0;
};

// One tax group per (percent, operation); tax_type holds whatever the last tax added to the group
// carried.
struct TTaxOp {
  int op = 0;
  std::int32_t tax_type = 0;
  TMoney sum, turnover, turnover_without_tax;
};

// op is the matching key that TOrderedGroups::At searches on, so every Entry type used with it
// needs an op field.
struct TSectionOp {
  int op = 0;
  TCountSum value;
};

// Groups keep the order in which their key first occurred, and so do the operations inside one.
template <class Key, class Entry>
class TOrderedGroups {
 public:
  // Find-or-create by linear search, first on the group key, then on op. For example, At("A",0),
  // At("B",0), At("A",1) gives groups A:[0,1] and B:[0]. The returned reference is valid only
  // until the next At call adds an entry, because either vector may reallocate.
  Entry& At(const Key& key, int op) {
    auto group =
        std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return g.first == key; });
    if (group == groups_.end()) {
      groups_.emplace_back(key, std::vector<Entry>{});
      group = std::prev(groups_.end());
    }
    auto& ops = group->second;
    auto entry = std::find_if(ops.begin(), ops.end(), [&](const Entry& e) { return e.op == op; });
    if (entry != ops.end()) return *entry;
    Entry e;
    e.op = op;
    ops.push_back(e);
    return ops.back();
  }
  const std::vector<std::pair<Key, std::vector<Entry>>>& Groups() const { return groups_; }

 private:
  std::vector<std::pair<Key, std::vector<Entry>>> groups_;
};

// Everything one report pass collects; every array is indexed by operation, except placements,
// which is indexed by placement kind.
struct TAccumulators {
  std::array<TCountSum, kOps> commodities{}, discounts{}, markups{}, totals{};
  std::array<TTicketStats, kOps> tickets{};
  std::array<TPlacementStats, 2> placements{};
  TOrderedGroups<std::string, TSectionOp> sections;
  TOrderedGroups<std::uint32_t, TTaxOp> taxes;
};

// sign +1 adds the tax of a commodity or markup, -1 takes away the tax of a discount.
template <class TaxList>
void AddTaxes(TAccumulators& acc, const TaxList& taxes, int op, TMoney base, int sign) {
  // Each tax is grouped by its percent, not by its type. For example, with base 1000 and tax
  // 107.14 and sign +1, turnover grows by 1000, sum by 107.14 and turnover_without_tax by 892.86;
  // sign -1 subtracts the same three amounts.
  for (const auto& tax : taxes) {
    const TMoney t = ProtoMoneyToCurrency(tax.sum());
    TTaxOp& g = acc.taxes.At(tax.percent(), op);
    g.tax_type = tax.tax_type();
    if (sign > 0) {
      MoneyInc(g.sum, t);
      MoneyInc(g.turnover, base);
      MoneyInc(g.turnover_without_tax, MoneySub(base, t));
    } else {
      g.sum = MoneySub(g.sum, t);
      g.turnover = MoneySub(g.turnover, base);
      g.turnover_without_tax = MoneySub(g.turnover_without_tax, MoneySub(base, t));
    }
  }
}

void AddTicket(TCashRegister& reg, TAccumulators& acc, const proto::ticket::TTicketRequest& ticket,
               int report_type) {
  // op indexes the kOps arrays directly, so it must lie in 0..kOps-1; AddRow checks this before
  // calling.
  const int op = ticket.operation();
  std::string cashier_key;
  // For the operators report the cashier key, e.g. "[5] Anna", replaces the section code as the
  // section grouping key.
  if (report_type == proto::report::REPORT_OPERATORS)
    cashier_key = Format("[%d] %s", {ticket.operator_().code(), ticket.operator_().name()});

  for (const auto& item : ticket.items()) {
    switch (item.type()) {
      case proto::ticket::ITEM_TYPE_COMMODITY: {
        const TMoney s = ProtoMoneyToCurrency(item.commodity().sum());
        // A commodity counts once in both commodities and totals, whatever its quantity.
        acc.commodities[op].count++;
        MoneyInc(acc.commodities[op].sum, s);
        acc.totals[op].count++;
        MoneyInc(acc.totals[op].sum, s);
        const std::string key = report_type == proto::report::REPORT_OPERATORS
                                    ? cashier_key
                                    : item.commodity().section_code();
        TSectionOp& section = acc.sections.At(key, op);
        section.value.count++;
        MoneyInc(section.value.sum, s);
        // A failure in commodity taxes is only logged, and the item's sums above stay counted.
        // Failures in markup or discount taxes instead leave AddTicket and are caught per row by
        // BuildZXReport.
        try {
          AddTaxes(acc, item.commodity().taxes(), op, s, +1);
        } catch (const std::exception& e) {
          reg.WriteLog("TicketItem.commodity.taxesList exception: [%s] %s",
                       {GetExceptionClassName(e), std::string(e.what())});
        }
        break;
      }
      case proto::ticket::ITEM_TYPE_MARKUP: {
        const TMoney m = ProtoMoneyToCurrency(item.markup().sum());
        acc.markups[op].count++;
        MoneyInc(acc.markups[op].sum, m);
        // A markup raises the totals sum but not the totals count.
        MoneyInc(acc.totals[op].sum, m);
        AddTaxes(acc, item.markup().taxes(), op, m, +1);
        break;
      }
      case proto::ticket::ITEM_TYPE_DISCOUNT: {
        const TMoney d = ProtoMoneyToCurrency(item.discount().sum());
        acc.discounts[op].count++;
        MoneyInc(acc.discounts[op].sum, d);
        // A discount lowers the totals sum and may take it below zero.
        acc.totals[op].sum = MoneySub(acc.totals[op].sum, d);
        AddTaxes(acc, item.discount().taxes(), op, d, -1);
        break;
      }
      default:
        break;  // storno lines and unset types change nothing
    }
  }

  // Ticket-level markup and discount also count in markups and discounts, and additionally in the
  // ticket stats' markup_sum and discount_sum.
  TTicketStats& stats = acc.tickets[op];
  const auto& amounts = ticket.amounts();
  if (amounts.has_markup()) {
    const TMoney m = ProtoMoneyToCurrency(amounts.markup().sum());
    acc.markups[op].count++;
    MoneyInc(acc.markups[op].sum, m);
    MoneyInc(acc.totals[op].sum, m);
    MoneyInc(stats.markup_sum, m);
    AddTaxes(acc, amounts.markup().taxes(), op, m, +1);
  }
  if (amounts.has_discount()) {
    const TMoney d = ProtoMoneyToCurrency(amounts.discount().sum());
    acc.discounts[op].count++;
    MoneyInc(acc.discounts[op].sum, d);
    acc.totals[op].sum = MoneySub(acc.totals[op].sum, d);
    MoneyInc(stats.discount_sum, d);
    AddTaxes(acc, amounts.discount().taxes(), op, d, -1);
  }
  // Ticket-level taxes use the ticket's total as their turnover base.
  const TMoney total = ProtoMoneyToCurrency(amounts.total());
  AddTaxes(acc, ticket.taxes(), op, total, +1);

  stats.tickets_count++;
  MoneyInc(stats.tickets_sum, total);
  // Having an offline ticket number marks the ticket as one issued offline.
  if (ticket.has_offline_ticket_number()) stats.offline_count++;
  if (amounts.has_change()) MoneyInc(stats.change_sum, ProtoMoneyToCurrency(amounts.change()));
  for (const auto& payment : ticket.payments()) {
    const int k = payment.type();
    // Out-of-range payment types are skipped rather than failing the ticket.
    if (k < 0 || k >= kPaymentTypes) continue;
    stats.payments[k].count++;
    MoneyInc(stats.payments[k].sum, ProtoMoneyToCurrency(payment.sum()));
  }
}

void AddRow(TCashRegister& reg, TAccumulators& acc, const TRequest& request, int report_type) {
  // Only tickets and money placements contribute; rows carrying any other command, or lacking
  // their body, add nothing.
  if (request.command() == proto::message::COMMAND_TICKET && request.has_ticket()) {
    const int op = request.ticket().operation();
    if (op >= 0 && op < kOps) AddTicket(reg, acc, request.ticket(), report_type);
  } else if (request.command() == proto::message::COMMAND_MONEY_PLACEMENT &&
             request.has_money_placement()) {
    const auto& mp = request.money_placement();
    const int k = mp.operation();
    // Placement kinds other than 0 and 1 are ignored.
    if (k < 0 || k > 1) return;
    acc.placements[k].operations_count++;
    MoneyInc(acc.placements[k].operations_sum, ProtoMoneyToCurrency(mp.sum()));
    if (mp.is_offline()) acc.placements[k].offline_count++;
  }
}

// The lifetime counts as the register keeps them, checked against the journal first (two index
// lookups per kind; counted again from the journal only when they do not match).
void ReadTotalCounts(TCashRegister& reg, TAccumulators& acc) {
  // Any failure here becomes a db_error result error, which ends the whole report build.
  try {
    VerifyLifetimeTotals(reg);
  } catch (const std::exception& e) {
    throw CreateResultError(rc::db_error,
                            Format("BuldZXReport DB exception: [%s] %s",
                                   {GetExceptionClassName(e), std::string(e.what())}));
  }
  const TLifetimeTotals& totals = reg.lifetime_totals;
  // Lifetime counts replace, not add to, whatever the rows gave these fields.
  for (int op = 0; op < kOps; ++op)
    acc.tickets[op].tickets_total_count = static_cast<std::uint32_t>(totals.tickets[op]);
  for (int k = 0; k < 2; ++k)
    acc.placements[k].operations_total_count = static_cast<std::uint32_t>(totals.placements[k]);
}

template <class Msg>
void SetOp(Msg& msg, int op, const TCountSum& v) {
  // The operation enum is cast straight from the array index, so index and enum value must
  // coincide.
  msg.set_operation(static_cast<TOperationTypeEnum>(op));
  msg.set_count(v.count);
  SetProtoMoney(*msg.mutable_sum(), v.sum);
}

void AddOperationList(google::protobuf::RepeatedPtrField<proto::report::TOperation>& list,
                      const std::array<TCountSum, kOps>& acc) {
  for (int op = 0; op < kOps; ++op)
    if (acc[op].count > 0 || acc[op].sum.value > 0) SetOp(*list.Add(), op, acc[op]);
}

void WriteOutput(const TCashRegister& reg, const TAccumulators& acc, TZXReport& report) {
  // A section key with two operations yields two separate section entries, each holding one
  // operation.
  for (const auto& [key, ops] : acc.sections.Groups()) {
    for (const TSectionOp& entry : ops) {
      auto* section = report.add_sections();
      section->set_section_code(key);
      SetOp(*section->add_operations(), entry.op, entry.value);
    }
  }
  AddOperationList(*report.mutable_operations(), acc.commodities);
  AddOperationList(*report.mutable_markups(), acc.markups);
  AddOperationList(*report.mutable_discounts(), acc.discounts);
  AddOperationList(*report.mutable_total_result(), acc.totals);
  // Likewise, each (percent, operation) pair becomes its own tax entry carrying a single
  // operation.
  for (const auto& [percent, ops] : acc.taxes.Groups()) {
    for (const TTaxOp& entry : ops) {
      auto* tax = report.add_taxes();
      tax->set_tax_type(entry.tax_type);
      tax->set_percent(percent);
      auto* top = tax->add_operations();
      top->set_operation(static_cast<TOperationTypeEnum>(entry.op));
      SetProtoMoney(*top->mutable_turnover(), entry.turnover);
      SetProtoMoney(*top->mutable_sum(), entry.sum);
      SetProtoMoney(*top->mutable_turnover_without_tax(), entry.turnover_without_tax);
    }
  }
  for (int op = 0; op < kOps; ++op) {
    const TTicketStats& s = acc.tickets[op];
    // A lifetime total count alone is enough to list the operation, even with no tickets in this
    // shift.
    if (s.tickets_total_count == 0 && s.tickets_count == 0 && s.tickets_sum.value <= 0 &&
        s.offline_count == 0)
      continue;
    auto* t = report.add_ticket_operations();
    t->set_operation(static_cast<TOperationTypeEnum>(op));
    t->set_tickets_total_count(s.tickets_total_count);
    t->set_tickets_count(s.tickets_count);
    t->set_offline_count(s.offline_count);
    SetProtoMoney(*t->mutable_tickets_sum(), s.tickets_sum);
    SetProtoMoney(*t->mutable_discount_sum(), s.discount_sum);
    SetProtoMoney(*t->mutable_markup_sum(), s.markup_sum);
    SetProtoMoney(*t->mutable_change_sum(), s.change_sum);
    for (int k = 0; k < kPaymentTypes; ++k) {
      if (s.payments[k].count == 0 && s.payments[k].sum.value <= 0) continue;
      auto* p = t->add_payments();
      p->set_payment(static_cast<proto::common::TPaymentTypeEnum>(k));
      p->set_count(s.payments[k].count);
      SetProtoMoney(*p->mutable_sum(), s.payments[k].sum);
    }
  }
  // Placement kinds follow the same rule: any count, or a positive sum, lists the entry.
  for (int k = 0; k < 2; ++k) {
    const TPlacementStats& s = acc.placements[k];
    if (s.operations_total_count == 0 && s.operations_count == 0 && s.offline_count == 0 &&
        s.operations_sum.value <= 0)
      continue;
    auto* m = report.add_money_placements();
    m->set_operation(static_cast<proto::report::TMoneyPlacementEnum>(k));
    m->set_operations_total_count(s.operations_total_count);
    m->set_operations_count(s.operations_count);
    m->set_offline_count(s.offline_count);
    SetProtoMoney(*m->mutable_operations_sum(), s.operations_sum);
  }
  // Both non-nullable lists come from the register's live state, not from the journal, and list
  // only positive sums.
  for (int op = 0; op < kOps; ++op) {
    if (reg.non_nullable_sums[op].value <= 0) continue;
    auto* n = report.add_non_nullable_sums();
    n->set_operation(static_cast<TOperationTypeEnum>(op));
    SetProtoMoney(*n->mutable_sum(), reg.non_nullable_sums[op]);
  }
  for (int op = 0; op < kOps; ++op) {
    if (reg.start_shift_non_nullable_sums[op].value <= 0) continue;
    auto* n = report.add_start_shift_non_nullable_sums();
    n->set_operation(static_cast<TOperationTypeEnum>(op));
    SetProtoMoney(*n->mutable_sum(), reg.start_shift_non_nullable_sums[op]);
  }
}

}  // namespace

void CheckTicketTaxGroups(TCashRegister& reg, const proto::ticket::TTicketRequest& ticket) {
  TAccumulators acc;
  AddTicket(reg, acc, ticket, proto::report::REPORT_X);
  for (const auto& [percent, ops] : acc.taxes.Groups())
    for (const TTaxOp& entry : ops)
      if (entry.sum.value < 0 || entry.turnover.value < 0 || entry.turnover_without_tax.value < 0)
        throw CreateResultError(rc::money_value_is_negative);
}

TResultRecord BuildZXReport(TCashRegister& reg, TZXReport& report, int report_type) {
  TResultRecord result;
  reg.WriteLog("Method [BuildZXReport] for kkm_ofd_id = %d", {reg.ofd_id});
  reg.WriteLog("[TCashRegister.BuildZXReport] cash_sum = %s", {FormatMoney2(reg.cash_sum)});
  // Types outside 0..3 are rejected before any report field is written.
  if (report_type < 0 || report_type > 3) throw CreateResultError(rc::invalid_report_type);

  // The last shift and document numbers are recorded before the build, so a later database failure
  // does not undo them.
  reg.SetLastShiftNumber(reg.fr_shift_number);
  reg.SetLastDocumentNumber(reg.shift_document_number);

  // One moment for the report's time, its close time and its checksum; the protocol keeps whole
  // seconds.
  TDateTime now = Now();
  // Rounds down to a whole second, also for negative ms. For example, 1234 becomes 1000, and -250
  // gives ((-250 % 1000) + 1000) % 1000 = 750, so it becomes -1000.
  now.ms -= ((now.ms % 1000) + 1000) % 1000;
  SetProtoDateTime(*report.mutable_date_time(), now);
  report.set_shift_number(reg.fr_shift_number);
  SetProtoDateTime(*report.mutable_open_shift_time(), reg.shift_open_date);
  // The close time is the report's own moment even for reports that do not close the shift.
  SetProtoDateTime(*report.mutable_close_shift_time(), now);
  SetProtoMoney(*report.mutable_cash_sum(), reg.cash_sum);
  // Revenue goes out as a magnitude plus a sign flag; for example, -5.06 becomes sum 5.06 with
  // is_negative true.
  SetProtoMoney(*report.mutable_revenue()->mutable_sum(), MoneyAbs(reg.revenue));
  report.mutable_revenue()->set_is_negative(reg.revenue.value < 0);

  TJournalRows rows;
  // A database failure returns db_error directly, with the header fields above already filled in.
  try {
    TDBConnection* connection = reg.GetFDConnection();
    if (!connection) throw EDBError("no connection");
    rows = ReadShiftRequests(*connection, reg.ID, reg.fr_shift_number);
  } catch (const std::exception&) {
    result.ResultCode = rc::db_error;
    return result;
  }

  TAccumulators acc;
  // A row that fails to decode is logged and skipped; the report still covers every other row.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TRequest request;
    try {
      Decode(request, JournalBytes(rows[i].request_data));
    } catch (const std::exception& e) {
      reg.WriteLog("BuildZXReport deserialization error [%s]: %s",
                   {GetExceptionClassName(e), std::string(e.what())});
      continue;
    }
    try {
      AddRow(reg, acc, request, report_type);
    } catch (const std::exception& e) {
      reg.WriteLog("Main block exception: [%s] %s",
                   {GetExceptionClassName(e), GetExceptionText(e)});
    }
  }

  // Runs after the rows so its lifetime counts overwrite tickets_total_count and
  // operations_total_count, and before WriteOutput, which reads them.
  ReadTotalCounts(reg, acc);
  WriteOutput(reg, acc, report);

  // The checksum depends only on type, register, shift and the whole-second stamp, so two
  // identical reports built within the same second share it.
  const std::string stamp = FormatLogStamp(now).substr(0, 19);
  report.set_checksum(MD5Hex(Format("REPORT / type=%d / kkm_id=%d / shift_number=%d / %s",
                                    {report_type, reg.ID, reg.fr_shift_number, stamp})));
  return result;
}

TResultRecord ZXReport(TCashRegister& reg, proto::report::TReportTypeEnum report_type,
                       TZXReport& result_report) {
  TResultRecord result;
  try {
    // A report built while a document's row is pending would leave that document out.
    RequireNoPendingWrite(reg);
    doCheckOfflineQueueDuration(reg);
    TRequest request = CreateMessage<TRequest>();
    TResponse response = CreateMessage<TResponse>();

    // DoCloseShift builds and sends the Z report itself; if the answer has no report, the
    // request's own z_report is copied out.
    if (report_type == proto::report::REPORT_Z) {
      result = DoCloseShift(reg, request, response);
      if (result.isPositive()) {
        try {
          // An OFD answer without the report falls back to the one sent.
          Copy(result_report, response.has_report() && response.report().has_zx_report()
                                  ? response.report().zx_report()
                                  : request.close_shift().z_report());
        } catch (const std::exception& e) {
          reg.WriteLog("ZXReport -> DoCloseShift exception [kkm = %d]: [%s] %s",
                       {reg.ofd_id, GetExceptionClassName(e), std::string(e.what())}, ltError);
        }
      }
      return result;
    }

    if (report_type == proto::report::REPORT_X) {
      request.set_command(proto::message::COMMAND_REPORT);
      auto& body = *request.mutable_report();
      // The X report is built inside the outgoing request, so whatever is sent or queued is
      // exactly what was built.
      TZXReport& built = *body.mutable_zx_report();
      try {
        result = BuildZXReport(reg, built, report_type);
      } catch (const std::exception& e) {
        const int code = GetHelpContext(e);
        reg.WriteLog("ZXReport -> BuildZXReport exception [%d / %s]: %s",
                     {code, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
        // The exception's help context becomes the result code; zero falls back to
        // operation_failed.
        result.ResultCode = code != 0 ? static_cast<TResultCode>(code) : rc::operation_failed;
      }
      if (!result.isPositive()) return result;
      body.set_report(proto::report::REPORT_X);
      *body.mutable_date_time() = built.date_time();

      TDocumentSteps steps;
      // Marks the request offline and copies its report into the response, so the Copy after
      // CompleteDocument finds a report even when no OFD answer was taken.
      steps.complete_offline = [report_type](TRequest& rq, TResponse& rs) {
        rq.mutable_report()->set_is_offline(true);
        rs.mutable_report()->set_report(report_type);
        Copy(*rs.mutable_report()->mutable_zx_report(), rq.report().zx_report());
      };
      // The document number moves on only through this step, as CompleteDocument runs it.
      steps.advance = [&reg] { reg.shift_document_number++; };
      result = CompleteDocument(reg, request, response, steps);
      if (result.ResultCode != rc::ok) return result;
      // An OFD answer without the report falls back to the one sent.
      Copy(result_report, response.has_report() && response.report().has_zx_report()
                              ? response.report().zx_report()
                              : built);
      return result;
    }

    // Any other type is built but never sent or journalled; a build exception here reaches the
    // outer catch.
    TZXReport& built = *request.mutable_report()->mutable_zx_report();
    result = BuildZXReport(reg, built, report_type);
    if (result.ResultCode != rc::ok) return result;
    try {
      Copy(result_report, built);
    } catch (const std::exception& e) {
      reg.WriteLog("ZXReport ->  report.Assign exception: [%s] %s",
                   {GetExceptionClassName(e), std::string(e.what())}, ltError);
    }
    // The document number still advances for these local reports, though Copy failures are only
    // logged.
    reg.shift_document_number++;
    return result;
  } catch (const std::exception& e) {
    // As above, a zero help context maps to operation_failed.
    const int code = GetHelpContext(e);
    result.ResultCode = code != 0 ? static_cast<TResultCode>(code) : rc::operation_failed;
    reg.WriteLog("TCashRegister.ZXReport exception [%d]: [%s] %s",
                 {result.ResultCode, GetExceptionClassName(e), GetExceptionText(e)});
    return result;
  }
}

}  // namespace korvane
