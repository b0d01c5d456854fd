// Result codes: every outcome of the service has a small number with a fixed name.
// Callers of the REST interface see both, so the numbers never change.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/core/result_code_list.h"

namespace korvane {

using TResultCode = std::uint8_t;

// Slots 0..96; the last assigned code is 95, slot 96 stays empty.
inline constexpr std::size_t kResponseTextSize = 97;
// Each slot holds its code's text from the list (result_code_list.h), empty where unassigned.
extern const std::array<std::string_view, kResponseTextSize> ResponseText;

// Every code by its name, so that no call site writes a bare number.
namespace rc {
#define KORVANE_RESULT_CODE_NAME(number, name, status) \
  inline constexpr TResultCode name = number;
KORVANE_RESULT_CODES(KORVANE_RESULT_CODE_NAME)
#undef KORVANE_RESULT_CODE_NAME
}  // namespace rc

// The one exception type the service raises for its own failures: the result code travels in
// HelpContext (as the original help-context field did); a few failures add a message.
class EResultError : public std::runtime_error {
 public:
  explicit EResultError(int help_context, const std::string& message = {})
      : std::runtime_error(message), help_context_(help_context) {}
  int HelpContext() const noexcept { return help_context_; }
  // The HTTP status of the answer when the code's own does not fit (0: the code's).
  int HttpStatus() const noexcept { return http_status_; }

  // A caller refused because it is slowed down: HTTP 429 with code 1 (unknown_result), the
  // message saying why. It tells nothing about the request itself.
  static EResultError SlowedDown(const std::string& message) {
    EResultError e(rc::unknown_result, message);
    e.http_status_ = 429;
    return e;
  }

 private:
  int help_context_;
  int http_status_ = 0;
};

// The HTTP status of a failure carrying the code: the list's for codes 1..96, 500 for an
// unassigned slot and for every other number.
int ResultCodeHttpStatus(int code) noexcept;

// The code's name from ResponseText ("ok" for 0); "unknown_result_text" for a number outside it.
std::string_view ResultCodeName(int code) noexcept;

// Makes (does not raise) the failure for a code; callers write `throw CreateResultError(n)`.
EResultError CreateResultError(int code);
EResultError CreateResultError(int code, const std::string& message);

// The help context of any exception: 0 for everything not raised by the service itself.
int GetHelpContext(const std::exception& e) noexcept;
// The HTTP status an exception asks for, 0 when it is the code's own.
int GetHttpStatus(const std::exception& e) noexcept;

// Codes 1..96 give the slot's name (empty for an unassigned slot), everything else the message.
std::string GetExceptionText(const std::exception& e);

// A readable class name for log lines of the form "exception: [%s] %s".
std::string GetExceptionClassName(const std::exception& e);

// True for the numbers that are codes: 1..96 (slot 0 is "ok", which is never raised).
constexpr bool IsResultCode(int code) noexcept {
  return code >= 1 && code < static_cast<int>(kResponseTextSize);
}

struct TResultRecord {
  TResultCode ResultCode = rc::ok;
  std::string ResultText;

  void Clear() {
    ResultCode = rc::ok;
    ResultText.clear();
  }
  // 20 and 42 are positive: the register then completes the operation offline.
  bool isPositive() const noexcept {
    return ResultCode == rc::ok || ResultCode == rc::connection_error ||
           ResultCode == rc::invalid_kkm_token;
  }
};

struct TProxyRecord {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;

  void Create(std::string h, std::uint16_t p, std::string user, std::string pass) {
    host = std::move(h);
    port = p;
    username = std::move(user);
    password = std::move(pass);
  }
  bool isActual() const noexcept { return !host.empty() && port != 0; }
};
BOOST_DESCRIBE_STRUCT(TProxyRecord, (), (host, port, username, password))

}  // namespace korvane
