/*
 * Turns the result-code list into two tables indexed by code number, one of texts and one of HTTP
 * statuses, built at compile time by BySlot from the kCodes rows. Lookups of a code's name, status
 * and text read those tables. Numbers with no row keep the defaults BySlot is given: empty text
 * and status 500. Exceptions are read through EResultError, whose help context is its code and
 * selects the text. Other exceptions fall back to what() and to their demangled class name without
 * its namespace.
 */
#include "foundation/core/result_codes.h"

#include <cxxabi.h>

#include <memory>
#include <typeinfo>

namespace korvane {

namespace {

struct TCodeRow {
  int number;
  std::string_view text;
  int http_status;
};

constexpr TCodeRow kCodes[] = {
#define KORVANE_RESULT_CODE_ROW(number, name, status) {number, #name, status},
    KORVANE_RESULT_CODES(KORVANE_RESULT_CODE_ROW)
#undef KORVANE_RESULT_CODE_ROW
};

// Slots by number; a number given twice or beyond the table does not compile.
template <typename T, typename Field>
constexpr std::array<T, kResponseTextSize> BySlot(T unassigned, Field field) {
  std::array<T, kResponseTextSize> slots{};
  std::array<bool, kResponseTextSize> taken{};
  slots.fill(unassigned);
  for (const TCodeRow& row : kCodes) {
    if (row.number < 0 || row.number >= static_cast<int>(kResponseTextSize))
      throw "result code beyond the table";
    if (taken[static_cast<std::size_t>(row.number)]) throw "result code given twice";
    taken[static_cast<std::size_t>(row.number)] = true;
    slots[static_cast<std::size_t>(row.number)] = field(row);
  }
  return slots;
}

constexpr auto kHttpStatus = BySlot(500, [](const TCodeRow& r) { return r.http_status; });

}  // namespace

constexpr std::array<std::string_view, kResponseTextSize> ResponseText =
    BySlot(std::string_view(), [](const TCodeRow& r) { return r.text; });

int ResultCodeHttpStatus(int code) noexcept {
  // Numbers beyond the table and numbers without a row both answer 500: code 71 gives 401, code 74
  // gives 500.
  return IsResultCode(code) ? kHttpStatus[static_cast<std::size_t>(code)] : 500;
}

EResultError CreateResultError(int code) {
  return EResultError(code);
}

EResultError CreateResultError(int code, const std::string& message) {
  return EResultError(code, message);
}

int GetHelpContext(const std::exception& e) noexcept {
  if (auto* r = dynamic_cast<const EResultError*>(&e)) return r->HelpContext();
  return 0;
}

int GetHttpStatus(const std::exception& e) noexcept {
  if (auto* r = dynamic_cast<const EResultError*>(&e)) return r->HttpStatus();
  return 0;
}

std::string_view ResultCodeName(int code) noexcept {
  // This checks only the range, not IsResultCode, so an unassigned number within the table returns
  // its empty slot rather than unknown_result_text.
  if (code >= 0 && code < static_cast<int>(ResponseText.size())) return ResponseText[code];
  return "unknown_result_text";
}

std::string GetExceptionText(const std::exception& e) {
  const int hc = GetHelpContext(e);
  if (IsResultCode(hc)) return std::string(ResponseText[static_cast<std::size_t>(hc)]);
  return e.what();
}

std::string GetExceptionClassName(const std::exception& e) {
  // The service's own failures are plain exceptions carrying a code, and log lines say so.
  if (dynamic_cast<const EResultError*>(&e)) return "Exception";
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle returns a buffer allocated with malloc, hence std::free as the deleter; if
  // demangling fails, the mangled name is kept.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Log lines name the class, not its namespace.
  if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
  return name;
}

}  // namespace korvane
