/*
 * Fills the code-to-name table and turns any std::exception into the code, HTTP status, text and
 * class name that answers and log lines use. Only EResultError is recognised, picked out by
 * dynamic_cast. Every other exception gives code 0, status 0, its own what() text and its
 * demangled class name. Text lookup goes through IsResultCode, so slot 0 and numbers outside the
 * table fall back to the message.
 */
#include "foundation/result_codes.h"

#include <cxxabi.h>

#include <memory>
#include <typeinfo>

namespace korvane {

// The index is the code, and an empty string marks an unassigned slot. The array type fixes 97
// slots: a longer list fails to compile, and a shorter one leaves the trailing slots as empty
// views.
const std::array<std::string_view, kResponseTextSize> ResponseText = {
    // 0-9
    "ok", "unknown_result", "invalid_fields", "method_not_found", "method_execution_exception",
    "invalid_access_code", "settings_save_error", "kkm_save_error", "kkm_reginfo_request_error",
    "invalid_kkm_vendor_id",
    // 10-19
    "kkm_delete_error", "access_code_incorrect", "access_code_already_used", "operator_save_error",
    "operator_update_error", "invalid_operator_code", "operator_delete_error",
    "invalid_kkm_credentials", "kkm_in_offline_mode_too_long", "db_error",
    // 20-29
    "connection_error", "protobuf_serialization_error", "save_error", "send_error", "receive_error",
    "kkm_vendor_id_mismatch", "kkm_shift_state_is_opened", "kkm_status_is_ready_to_use",
    "protobuf_deserialization_error", "operation_failed",
    // 30-39
    "forced_offline_mode", "shift_duration_is_too_long", "invalid_shift_number", "report_not_found",
    "invalid_report_type", "kkm_shift_state_is_not_opened", "invalid_local_date",
    "operation_not_found", "kkm_address_is_already_in_use", "invalid_operator_role",
    // 40-49
    "kkm_ofd_id_is_already_in_use", "kkm_vendor_id_is_already_in_use", "invalid_kkm_token",
    "transaction_not_found", "items_list_undefined", "items_list_is_empty",
    "item_commodity_undefined", "item_quantity_is_incorrect", "item_discount_undefined",
    "item_markup_undefined",
    // 50-59
    "unknown_item_type", "amounts_undefined", "amounts_total_is_incorrect",
    "money_value_is_negative", "sum_to_pay_is_incorrect", "card_sum_is_greater_than_total",
    "paid_sum_is_incorrect", "paid_sum_is_less_than_total", "not_enough_cash",
    "discount_sum_must_be_less_than_total",
    // 60-69
    "taxation_type_is_incorrect", "invalid_kkm_ofd_id", "kkm_is_blocked",
    "discount_sum_is_negative", "markup_sum_is_negative",
    "discount_and_markup_are_mutually_exclusive", "operation_in_progress", "kkm_has_offline_queue",
    "kkm_locked_due_to_values_conflict", "kkm_is_busy_too_long",
    // 70-79
    "kkm_is_not_initialized", "kkm_access_denied", "kkm_invalid_bindings",
    "source_object_deserialization_error", "", "", "kkm_shift_is_not_closed",
    "same_taxpayer_and_customer", "invalid_ofd_uid", "",
    // 80-89
    "", "measure_unit_code_is_empty", "section_code_is_empty", "invalid_kkm_ofd",
    "invalid_ofd_response", "", "db_error_duplicates", "",
    "items_taxes_and_ticket_taxes_are_mutually_exclusive", "tax_percentage_is_already_present",
    // 90-96
    "", "", "", "", "item_price_is_incorrect", "item_sum_is_incorrect", ""};

EResultError CreateResultError(int code) {
  return EResultError(code);
}

EResultError CreateResultError(int code, const std::string& message) {
  return EResultError(code, message);
}

int GetHelpContext(const std::exception& e) noexcept {
  // A pointer dynamic_cast yields null for any other exception type, so those fall through to 0.
  if (auto* r = dynamic_cast<const EResultError*>(&e)) return r->HelpContext();
  return 0;
}

int GetHttpStatus(const std::exception& e) noexcept {
  // Zero here means the caller keeps the status that belongs to the code itself; only SlowedDown
  // sets a non-zero one (429).
  if (auto* r = dynamic_cast<const EResultError*>(&e)) return r->HttpStatus();
  return 0;
}

std::string_view ResultCodeName(int code) noexcept {
  // Unlike GetExceptionText, 0 is accepted here and gives "ok". For example, 74 gives an empty
  // view and 97 gives "unknown_result_text".
  if (code >= 0 && code < static_cast<int>(ResponseText.size())) return ResponseText[code];
  return "unknown_result_text";
}

std::string GetExceptionText(const std::exception& e) {
  const int hc = GetHelpContext(e);
  // A code in 1..96 replaces the message entirely: EResultError(42, "x") yields
  // "invalid_kkm_token", while code 0 keeps what().
  if (IsResultCode(hc)) return std::string(ResponseText[static_cast<std::size_t>(hc)]);
  return e.what();
}

std::string GetExceptionClassName(const std::exception& e) {
  // The service's own failures are plain exceptions carrying a code, and log lines say so.
  if (dynamic_cast<const EResultError*>(&e)) return "Exception";
  // typeid names the dynamic type, so a derived exception passed as std::exception still shows its
  // own class.
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, which the unique_ptr hands to std::free. On non-zero
  // status or null, the raw mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Log lines name the class, not its namespace.
  if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
  return name;
}

}  // namespace korvane
