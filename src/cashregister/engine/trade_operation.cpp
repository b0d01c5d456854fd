/*
 * Completes and records one fiscal receipt. TradeOperation runs the pre-checks, one of which may
 * close an overdue shift first. It then validates the ticket's money and rewrites its totals and
 * cash payments, opens the shift, and stamps the ticket with time, shift and document number. The
 * request goes to CompleteDocument with steps for offline completion, copying the OFD's answer
 * into the journalled request, reserving an offline number, and advancing the register. The new
 * drawer, revenue and running sums are computed before sending but assigned only in the advance
 * step. BuildOfflineTicket stands in for the OFD's answer with a local number and check text.
 */
#include "cashregister/engine/trade_operation.h"

#include <algorithm>
#include <string>

#include "cashregister/engine/document_journal.h"
#include "cashregister/engine/money_math.h"
#include "cashregister/engine/ofd_exchange.h"
#include "cashregister/engine/offline_queue.h"
#include "cashregister/engine/shifts.h"
#include "cashregister/engine/zx_report.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"
#include "foundation/core/format.h"
#include "foundation/core/utils.h"

namespace korvane {
namespace {

using proto::message::TRequest;
using proto::message::TResponse;
using proto::ticket::TTicketRequest;

// The code travels inside the exception; the catch at the end reads it back with GetHelpContext.
[[noreturn]] void Fail(int code) {
  throw CreateResultError(code);
}

// Returns the ticket-level markup or discount, or zero when the field is absent.
TMoney ModifierSum(const proto::ticket::TAmounts& amounts, bool markup) {
  if (markup) return amounts.has_markup() ? ProtoMoneyToCurrency(amounts.markup().sum()) : TMoney{};
  return amounts.has_discount() ? ProtoMoneyToCurrency(amounts.discount().sum()) : TMoney{};
}

}  // namespace

std::int32_t NextOfflineTicketNumber(std::int32_t last) {
  // For example, 0 gives 1001 and 1001 gives 1002.
  return std::max<std::int32_t>(last, 1000) + 1;
}

void BuildOfflineTicket(TCashRegister& reg, TRequest& request, TResponse& response) {
  // The register's counter moves first and the new value is used, so two offline receipts get 1001
  // and 1002.
  reg.offline_ticket_number = NextOfflineTicketNumber(reg.offline_ticket_number);
  const std::int32_t number = reg.offline_ticket_number;
  auto& ticket = *request.mutable_ticket();
  ticket.set_offline_ticket_number(static_cast<std::uint32_t>(number));

  auto& answer = *response.mutable_ticket();
  answer.set_ticket_number(std::to_string(number));

  // The date is the ticket's own, which TradeOperation set to Now() just before completion.
  const TDateTimeParts when = DecodeDateTime(ProtoDateTimeToDateTime(ticket.date_time()));
  // Pads to two digits: 9 gives "09" and 12 stays "12". So 2024-05-01 09:05:07 becomes 20240501
  // and 090507.
  const auto two = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  const std::string date = std::to_string(when.year) + two(when.month) + two(when.day);
  const std::string time = two(when.hour) + two(when.minute) + two(when.second);
  // The text is built from the OFD's consumer address, the offline number, the register's
  // tax-service id, the total with two decimals (12.5 gives 12.50), then date T time.
  answer.set_qr_code(
      Format("%s/?&i=%s&f=%s&s=%s&t=%sT%s",
             {reg.GetOFD().consumerAddress, std::to_string(number), reg.reg_info.kkm.fns_kkm_id,
              FormatMoney2(ProtoMoneyToCurrency(ticket.amounts().total())), date, time}));
  SetOfflineAnswer(request, response);
}

TResultRecord TradeOperation(TCashRegister& reg, TRequest& request) {
  TResultRecord result;
  reg.WriteLog("[TCashRegister.TradeOperation] cash_sum BEFORE: %s", {FormatMoney2(reg.cash_sum)});
  try {
    // Order matters: a pending write stops everything, too long offline is refused (18 in the
    // tests), and only then may an overdue shift be closed before this ticket.
    RequireNoPendingWrite(reg);
    doCheckOfflineQueueDuration(reg);
    doCheckShiftDuration(reg, request.command());

    auto& ticket = *request.mutable_ticket();
    const int op = ticket.operation();
    // An empty organization INN skips the check. Otherwise a customer id equal to it, ignoring
    // case, is refused (77).
    if (!reg.reg_info.org.inn.empty() && ticket.has_extension_options() &&
        ticket.extension_options().has_customer_iin_or_bin() &&
        EqualsIgnoreCase(reg.reg_info.org.inn, ticket.extension_options().customer_iin_or_bin()))
      Fail(rc::same_taxpayer_and_customer);

    auto& amounts = *ticket.mutable_amounts();
    // The ticket-level sums are the starting point; item-level markups and discounts are added to
    // them in the loop below.
    TMoney markups = ModifierSum(amounts, true);
    TMoney discounts = ModifierSum(amounts, false);
    if (discounts.value < 0) Fail(rc::discount_sum_is_negative);
    if (markups.value < 0) Fail(rc::markup_sum_is_negative);
    // Checked before the goods, so a ticket with no items but both modifiers fails with 65 rather
    // than 52.
    if (discounts.value > 0 && markups.value > 0)
      Fail(rc::discount_and_markup_are_mutually_exclusive);

    // current is the latest commodity's sum. item_markup and item_discount gather the modifiers
    // that follow it and are reset at each new commodity.
    TMoney goods, current, item_markup, item_discount;
    for (const auto& item : ticket.items()) {
      switch (item.type()) {
        case proto::ticket::ITEM_TYPE_COMMODITY:
          current = ProtoMoneyToCurrency(item.commodity().sum());
          MoneyInc(goods, current);
          item_markup = item_discount = TMoney{};
          break;
        case proto::ticket::ITEM_TYPE_MARKUP: {
          const TMoney m = ProtoMoneyToCurrency(item.markup().sum());
          MoneyInc(item_markup, m);
          MoneyInc(markups, m);
          break;
        }
        case proto::ticket::ITEM_TYPE_DISCOUNT: {
          const TMoney d = ProtoMoneyToCurrency(item.discount().sum());
          MoneyInc(item_discount, d);
          MoneyInc(discounts, d);
          break;
        }
        default:
          break;
      }
      // Checked after every item: a discount and a markup after the same commodity give 65, and a
      // discount reaching that commodity's sum gives 59 (100 with a discount of 100).
      if (item_discount.value > 0 && item_markup.value > 0)
        Fail(rc::discount_and_markup_are_mutually_exclusive);
      if (current.value > 0 && item_discount >= current)
        Fail(rc::discount_sum_must_be_less_than_total);
    }
    // No commodity, or goods summing to zero or less, gives 52.
    if (goods.value <= 0) Fail(rc::amounts_total_is_incorrect);
    // All discounts together must stay below the goods: 100 with a ticket discount of 100 gives
    // 59.
    if (discounts >= goods) Fail(rc::discount_sum_must_be_less_than_total);

    // Total is goods minus discounts plus markups: 100 with a discount of 10 gives 90.
    const TMoney total = MoneyAdd(MoneySub(goods, discounts), markups);
    if (total.value <= 0) Fail(rc::sum_to_pay_is_incorrect);
    SetProtoMoney(*amounts.mutable_total(), total);

    TMoney cash, non_cash;
    for (const auto& payment : ticket.payments()) {
      // Cash goes to cash. Types 1 to 4 that are not cash count as non-cash, and any other type is
      // left out of both.
      const int type = payment.type();
      if (type == proto::common::PAYMENT_CASH)
        MoneyInc(cash, ProtoMoneyToCurrency(payment.sum()));
      else if (type >= 1 && type <= 4)
        MoneyInc(non_cash, ProtoMoneyToCurrency(payment.sum()));
    }
    // Card above total is refused (55) before cash or taken can cover anything.
    if (non_cash > total) Fail(rc::card_sum_is_greater_than_total);
    // taken can raise the cash: a card of 0 with taken 50 for a total of 40 gives cash 50 and
    // change 10.
    if (amounts.has_taken()) cash = std::max(cash, ProtoMoneyToCurrency(amounts.taken()));

    const TMoney paid = MoneyAdd(cash, non_cash);
    // Nothing paid gives 56, and 99.99 paid for 100 gives 57.
    if (paid.value <= 0) Fail(rc::paid_sum_is_incorrect);
    if (total > paid) Fail(rc::paid_sum_is_less_than_total);
    TMoney change = MoneySub(paid, total);
    if (change.value < 0) change = TMoney{};
    // What stays in the drawer: 1500 paid for 1000 gives change 500 and net cash 1000.
    const TMoney net_cash = MoneySub(cash, change);

    // One net cash amount: the first cash payment carries it, the others stay in the ticket at 0,
    // so the cash is not counted once per cash payment.
    bool first_cash = true;
    // For example, two cash payments of 60 for a total of 100 give cash 120 and change 20, and the
    // payments are rewritten as 100 and 0.
    for (auto& payment : *ticket.mutable_payments()) {
      if (payment.type() != proto::common::PAYMENT_CASH) continue;
      SetProtoMoney(*payment.mutable_sum(), first_cash ? net_cash : TMoney{});
      first_cash = false;
    }
    // taken keeps the gross cash handed over and is cleared on a ticket with no cash, like change
    // when there is none.
    if (cash.value > 0)
      SetProtoMoney(*amounts.mutable_taken(), cash);
    else
      amounts.clear_taken();
    if (change.value > 0)
      SetProtoMoney(*amounts.mutable_change(), change);
    else
      amounts.clear_change();

    TMoney new_cash, new_revenue;
    // A sale or a refund of a purchase adds to drawer and revenue. Any other operation takes them
    // out and needs the cash: 100 from a drawer of 99.99 gives 58, while a purchase of 30 from 100
    // leaves 70 with revenue -30.
    if (op == proto::common::OPERATION_SELL || op == proto::common::OPERATION_BUY_RETURN) {
      new_cash = MoneyAdd(reg.cash_sum, net_cash);
      new_revenue = MoneyAdd(reg.revenue, total);
    } else {
      if (net_cash > reg.cash_sum) Fail(rc::not_enough_cash);
      new_cash = MoneySub(reg.cash_sum, net_cash);
      new_revenue = MoneySub(reg.revenue, total);
    }
    // The running sum for this operation grows by the total whatever the direction.
    const TMoney new_non_nullable = MoneyAdd(reg.non_nullable_sums[op], total);

    // The reports add every ticket's taxes per rate, a discount's taxes taken away: a rate left
    // negative would make every report of the shift fail (53), so such a ticket is refused now.
    CheckTicketTaxGroups(reg, ticket);
    // Cleared so it is never sent; take_answer fills it from the OFD's answer for the journal.
    ticket.clear_printed_ticket();

    // Opened only after every check has passed, so a refused ticket never opens a shift.
    DoOpenShift(reg);
    SetProtoDateTime(*ticket.mutable_date_time(), Now());
    // The ticket carries the current numbers; the document number moves on only in advance.
    ticket.set_fr_shift_number(reg.fr_shift_number);
    ticket.set_shift_document_number(reg.shift_document_number);

    TResponse response = CreateMessage<TResponse>();
    TDocumentSteps steps;
    steps.complete_offline = [&reg](TRequest& rq, TResponse& rs) {
      BuildOfflineTicket(reg, rq, rs);
    };
    // The journalled request holds the receipt's number and check text.
    steps.take_answer = [](TRequest& rq, const TResponse& rs) {
      // An answer without a ticket leaves the request as it was.
      if (!rs.has_ticket()) return;
      rq.mutable_ticket()->set_printed_document_number_old(rs.ticket().ticket_number());
      rq.mutable_ticket()->set_printed_ticket(rs.ticket().qr_code());
    };
    steps.reserve_offline = [&reg] {
      // Same rule as BuildOfflineTicket.
      reg.offline_ticket_number = NextOfflineTicketNumber(reg.offline_ticket_number);
    };
    // Captures locals by reference, so it is valid only while CompleteDocument runs. The completed
    // numbers are recorded as last before the document number moves on.
    steps.advance = [&] {
      reg.cash_sum = new_cash;
      reg.revenue = new_revenue;
      reg.non_nullable_sums[op] = new_non_nullable;
      reg.SetLastShiftNumber(reg.fr_shift_number);
      reg.SetLastDocumentNumber(reg.shift_document_number);
      reg.shift_document_number++;
    };
    result = CompleteDocument(reg, request, response, steps);
    // A failed completion returns with drawer, revenue and document number untouched.
    if (result.ResultCode != rc::ok) return result;
    reg.WriteLog("[TCashRegister.TradeOperation] cash_sum AFTER: %s", {FormatMoney2(reg.cash_sum)});
    return result;
  } catch (const std::exception& e) {
    const int code = GetHelpContext(e);
    // A thrown code of 0 becomes operation_failed, so a raised failure never reads as success.
    result.ResultCode = code != 0 ? static_cast<TResultCode>(code) : rc::operation_failed;
    result.ResultText.clear();
    reg.WriteLog("TCashRegister.TradeOperation exception [%d]: [%s] %s",
                 {result.ResultCode, GetExceptionClassName(e), GetExceptionText(e)});
    return result;
  }
}

}  // namespace korvane
