// The one list of result codes. Each row is X(number, name, http_status):
// - number: what callers see in the envelope's response_code; numbers never change.
// - name: the code's name in code (rc::name) and, as written, its text: the envelope's
//   response_data of a failure and the name in log lines.
// - http_status: the status a failure carrying the code is answered with.
// Numbers 74, 75, 79, 80, 85, 87, 90-93 and 96 are unassigned: their slots stay empty.
#pragma once

// Each row is expanded by the macro passed as X, so one list feeds every table built from it.
// result_codes.cpp turns each row into {number, "name", status}, with #name giving the text. Rows
// carry no separator, so the expanding macro supplies its own (a trailing comma there). The last
// row has no backslash and ends the macro, so a new row needs a backslash on the row before it.
// Rows need not be in order, but each number must be unique and below kResponseTextSize, or
// result_codes.cpp does not compile. For example, X(71, kkm_access_denied, 401) gives slot 71 the
// text kkm_access_denied and status 401.
#define KORVANE_RESULT_CODES(X)                              \
  X(0, ok, 200)                                              \
  X(1, unknown_result, 500)                                  \
  X(2, invalid_fields, 400)                                  \
  X(3, method_not_found, 404)                                \
  X(4, method_execution_exception, 500)                      \
  X(5, invalid_access_code, 403)                             \
  X(6, settings_save_error, 500)                             \
  X(7, kkm_save_error, 500)                                  \
  X(8, kkm_reginfo_request_error, 500)                       \
  X(9, invalid_kkm_vendor_id, 500)                           \
  X(10, kkm_delete_error, 500)                               \
  X(11, access_code_incorrect, 400)                          \
  X(12, access_code_already_used, 500)                       \
  X(13, operator_save_error, 500)                            \
  X(14, operator_update_error, 500)                          \
  X(15, invalid_operator_code, 400)                          \
  X(16, operator_delete_error, 500)                          \
  X(17, invalid_kkm_credentials, 400)                        \
  X(18, kkm_in_offline_mode_too_long, 500)                   \
  X(19, db_error, 500)                                       \
  X(20, connection_error, 500)                               \
  X(21, protobuf_serialization_error, 500)                   \
  X(22, save_error, 500)                                     \
  X(23, send_error, 500)                                     \
  X(24, receive_error, 500)                                  \
  X(25, kkm_vendor_id_mismatch, 500)                         \
  X(26, kkm_shift_state_is_opened, 500)                      \
  X(27, kkm_status_is_ready_to_use, 500)                     \
  X(28, protobuf_deserialization_error, 500)                 \
  X(29, operation_failed, 500)                               \
  X(30, forced_offline_mode, 500)                            \
  X(31, shift_duration_is_too_long, 500)                     \
  X(32, invalid_shift_number, 500)                           \
  X(33, report_not_found, 500)                               \
  X(34, invalid_report_type, 500)                            \
  X(35, kkm_shift_state_is_not_opened, 500)                  \
  X(36, invalid_local_date, 500)                             \
  X(37, operation_not_found, 500)                            \
  X(38, kkm_address_is_already_in_use, 500)                  \
  X(39, invalid_operator_role, 500)                          \
  X(40, kkm_ofd_id_is_already_in_use, 500)                   \
  X(41, kkm_vendor_id_is_already_in_use, 500)                \
  X(42, invalid_kkm_token, 500)                              \
  X(43, transaction_not_found, 500)                          \
  X(44, items_list_undefined, 500)                           \
  X(45, items_list_is_empty, 500)                            \
  X(46, item_commodity_undefined, 500)                       \
  X(47, item_quantity_is_incorrect, 500)                     \
  X(48, item_discount_undefined, 500)                        \
  X(49, item_markup_undefined, 500)                          \
  X(50, unknown_item_type, 500)                              \
  X(51, amounts_undefined, 500)                              \
  X(52, amounts_total_is_incorrect, 500)                     \
  X(53, money_value_is_negative, 500)                        \
  X(54, sum_to_pay_is_incorrect, 500)                        \
  X(55, card_sum_is_greater_than_total, 500)                 \
  X(56, paid_sum_is_incorrect, 500)                          \
  X(57, paid_sum_is_less_than_total, 500)                    \
  X(58, not_enough_cash, 500)                                \
  X(59, discount_sum_must_be_less_than_total, 500)           \
  X(60, taxation_type_is_incorrect, 500)                     \
  X(61, invalid_kkm_ofd_id, 400)                             \
  X(62, kkm_is_blocked, 500)                                 \
  X(63, discount_sum_is_negative, 500)                       \
  X(64, markup_sum_is_negative, 500)                         \
  X(65, discount_and_markup_are_mutually_exclusive, 500)     \
  X(66, operation_in_progress, 500)                          \
  X(67, kkm_has_offline_queue, 500)                          \
  X(68, kkm_locked_due_to_values_conflict, 500)              \
  X(69, kkm_is_busy_too_long, 500)                           \
  X(70, kkm_is_not_initialized, 500)                         \
  X(71, kkm_access_denied, 401)                              \
  X(72, kkm_invalid_bindings, 401)                           \
  X(73, source_object_deserialization_error, 500)            \
  X(76, kkm_shift_is_not_closed, 500)                        \
  X(77, same_taxpayer_and_customer, 500)                     \
  X(78, invalid_ofd_uid, 500)                                \
  X(81, measure_unit_code_is_empty, 500)                     \
  X(82, section_code_is_empty, 500)                          \
  X(83, invalid_kkm_ofd, 500)                                \
  X(84, invalid_ofd_response, 500)                           \
  X(86, db_error_duplicates, 500)                            \
  X(88, items_taxes_and_ticket_taxes_are_mutually_exclusive, 500) \
  X(89, tax_percentage_is_already_present, 500)              \
  X(94, item_price_is_incorrect, 500)                        \
  X(95, item_sum_is_incorrect, 500)
