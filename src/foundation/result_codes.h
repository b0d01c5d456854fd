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

namespace korvane {

using TResultCode = std::uint8_t;

inline constexpr std::size_t kResponseTextSize = 97;
extern const std::array<std::string_view, kResponseTextSize> ResponseText;

// Frequently raised codes, named so call sites read as what they mean.
namespace rc {
inline constexpr TResultCode ok = 0;
inline constexpr TResultCode unknown_result = 1;
inline constexpr TResultCode invalid_fields = 2;
inline constexpr TResultCode method_not_found = 3;
inline constexpr TResultCode method_execution_exception = 4;
inline constexpr TResultCode invalid_access_code = 5;
inline constexpr TResultCode db_error = 19;
inline constexpr TResultCode connection_error = 20;
inline constexpr TResultCode protobuf_serialization_error = 21;
inline constexpr TResultCode protobuf_deserialization_error = 28;
inline constexpr TResultCode operation_failed = 29;
inline constexpr TResultCode invalid_kkm_token = 42;
inline constexpr TResultCode money_value_is_negative = 53;
inline constexpr TResultCode source_object_deserialization_error = 73;
inline constexpr TResultCode invalid_ofd_response = 84;
inline constexpr TResultCode db_error_duplicates = 86;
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
    EResultError e(1, message);
    e.http_status_ = 429;
    return e;
  }

 private:
  int help_context_;
  int http_status_ = 0;
};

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
  TResultCode ResultCode = 0;
  std::string ResultText;

  void Clear() {
    ResultCode = 0;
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
