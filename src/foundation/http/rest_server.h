// The REST server base: an HTTP listener that turns the URL path of every request into a call of
// one of the service object's endpoints, plus what every endpoint needs (request id, request data
// as JSON, the bearer access string, the JSON envelope and the result-code-to-status map).
//
// Each connection carries one request and one answer with "Connection: close". The request is
// read asynchronously, holding no thread, and runs on a pool of request threads once complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/datetime.h"
#include "foundation/core/format.h"
#include "foundation/core/json_writer.h"
#include "foundation/core/logger.h"
#include "foundation/core/result_codes.h"
#include "foundation/http/rest_message.h"
#include "foundation/http/trusted_proxies.h"

namespace korvane {

// The request id of every request without a Date header: 25569 days in milliseconds.
inline constexpr std::int64_t kNoDateEventTimestamp = kUnixEpochDays * kMsPerDay;

// All request bodies in flight together hold no more than this, nor do their headers beyond the
// first few KiB of each: 1,024 connections with a 16 MiB body each would otherwise hold 16 GiB,
// and thousands that trickle a 64 KiB header hundreds of MB.
inline constexpr std::uint64_t kBodyBudgetBytes = 256 * 1024 * 1024;

// Limits of the listener; the defaults are the service's, tests lower them.
struct TRestServerLimits {
  int listen_queue = 100;
  int max_connections = 1024;                          // request threads at most
  int io_threads = 2;  // threads that accept connections and read their requests
  int idle_thread_ms = 10'000;  // a request thread without work this long ends
  std::uint64_t max_body_bytes = 16 * 1024 * 1024;     // larger bodies are refused with code 2
  std::uint64_t body_budget_bytes = kBodyBudgetBytes;  // a body or header beyond it likewise
  std::uint32_t max_header_bytes = 64 * 1024;
  // The whole request (line, header and body) must have arrived within this time, and each
  // write of the answer may take as long: a slow or silent peer cannot hold a descriptor longer.
  int io_timeout_ms = 30'000;
  int stop_grace_ms = 5'000;  // Stop waits this long for running requests
};

class TRestListener;

class TBaseRestServer {
 public:
  using TEndpoint = std::function<void(TRestRequest&, TRestResponse&)>;

  TBaseRestServer();
  virtual ~TBaseRestServer();
  TBaseRestServer(const TBaseRestServer&) = delete;
  TBaseRestServer& operator=(const TBaseRestServer&) = delete;

  // Logs "TBaseRestServer.Destroy" and stops the listener. A subclass calls it first thing in
  // its destructor, while its log slots and endpoints still exist; later calls do nothing.
  void Destroy();

  // Binds all IPv4 addresses (or http_bind_ip_) at FHTTPPort and starts serving; port 0 takes an
  // ephemeral port (see BoundPort). A bind failure throws std::system_error.
  bool Start();
  // Stops listening, lets running requests finish (waiting up to stop_grace_ms, then cutting
  // their connections) and joins the listener's threads. Drains the main-thread queue while it
  // waits when called on the main thread, since connection threads may be logging.
  bool Stop();
  bool Started() const { return FStarted.load(); }
  // The port actually bound; 0 before Start.
  std::uint16_t BoundPort() const;
  // Requests answered (or refused) since the start: the service is idle while it stays put.
  std::uint64_t RequestsAnswered() const noexcept { return requests_answered_.load(); }
  // Reads that brought request body bytes since the start (tests: what a body costs the I/O
  // threads).
  std::uint64_t BodyReads() const noexcept { return body_reads_.load(); }

  // The request id: milliseconds between the Date header (local time) and 1970-01-01. Without
  // a Date header every request has the same id, 25569 days in milliseconds.
  static std::int64_t EventTimestamp(const TRestRequest& request);
  static std::string GetAuthorizationString(const TRestRequest& request);
  // The request data as JSON text, held by the request; logs it (secrets masked, up to
  // kLoggedBodyBytes). Throws code 2 when it is not JSON.
  const std::string& GetRequestData(TRestRequest& request);
  // The envelope around data (an object or array is embedded, other text stored as a string).
  void BuildHttpResponse(std::int64_t event_timestamp, TRestResponse* response,
                         std::string_view response_data, int http_response_code);
  // The envelope of a bare code; its "message" is own_message when one is given.
  void BuildHttpResponse(std::int64_t event_timestamp, TRestResponse* response,
                         TResultCode response_code, int http_response_code,
                         std::string_view own_message = {});
  // The same envelope with its data written in place, for an answer too large to hold twice:
  // the writer holds the envelope up to the data's key, the caller writes the data as one
  // value, and EndHttpResponse closes the envelope into the response and logs it.
  static TJsonWriter BeginHttpResponse(int http_response_code);
  void EndHttpResponse(std::int64_t event_timestamp, TRestResponse* response, TJsonWriter writer,
                       int http_response_code);
  // The same envelope for an answer too long to make before it is sent: `writer` holds the
  // envelope and the first part of its data, `rest` writes the rest of the data into it, calling
  // `flush` to send what it holds so far; the envelope is closed after it. Its log lines are
  // written once the answer is sent (LogAnswer). What `rest` throws cuts the answer.
  using TEnvelopeRest = std::function<void(TJsonWriter& writer, const std::function<void()>& flush)>;
  void StreamHttpResponse(std::int64_t event_timestamp, TRestResponse* response,
                          TJsonWriter writer, TEnvelopeRest rest, int http_response_code);
  static std::string GetHTTPStatusText(int status);
  // "/a/b.c" -> "a_b_c": "/" trimmed at both ends, then "." and "/" turned into "_".
  static std::string MethodNameFromURI(std::string_view uri);

  // Finds the endpoint by name without regard to case, the subclass's before its base's, and
  // calls it. Throws code 3 when there is none.
  void InvokePublishedMethod(std::string_view name, TRestRequest& request, TRestResponse& response);
  // The whole request path of a HEAD, GET or POST request.
  void DoCommandGet(TRestRequest& request, TRestResponse& response);
  // A request of any other command: 501.
  void DoCommandOther(TRestRequest& request, TRestResponse& response);

  // The log slots. Every log line of the server goes through them; empty here.
  virtual void WriteLog(const std::string& data, TLogType type);
  virtual void WriteLog(const std::string& data, std::initializer_list<TFormatArg> params,
                        TLogType type);

  // Lines that follow each other with nothing between, in order; the service may hand them to
  // its logger in one go. Here: WriteLog for each.
  using TLogLine = korvane::TLogLine;
  virtual void WriteLogLines(std::span<const TLogLine> lines);
  // Whether a line of this type would be written anywhere: a long line is not built for nobody.
  virtual bool LogAdmits(TLogType type) const;

  // Failures of the HTTP layer outside the endpoints (a graceful close by the peer is not one).
  virtual void ProcessException(std::string_view class_name, std::string_view message);

 protected:
  // A human-readable message for the envelope; empty (no "message" key) in this system.
  virtual std::string GetResponseMessage(int response_code, const std::string& accept_language);
  // Plain HTTP only: every port answers false.
  virtual void onQuerySSLPort(std::uint16_t port, bool& use_ssl);

  // Endpoints are registered by the constructors: the base's first, then each subclass's.
  void RegisterEndpoint(std::string name, TEndpoint endpoint);
  template <class C>
  void RegisterEndpoint(std::string name, void (C::*method)(TRestRequest&, TRestResponse&)) {
    C* self = static_cast<C*>(this);
    RegisterEndpoint(std::move(name), [self, method](TRestRequest& rq, TRestResponse& rs) {
      (self->*method)(rq, rs);
    });
  }

  void Ping(TRestRequest& request, TRestResponse& response);
  void favicon_ico(TRestRequest& request, TRestResponse& response);

  TDateTime FStartTime;
  std::atomic<bool> FStarted{false};
  std::unique_ptr<TRestListener> FServer;
  std::uint16_t FHTTPPort = 0;
  std::string http_bind_ip_;  // empty: all IPv4 addresses
  TRestServerLimits limits_;
  // Set before Start: the peers whose X-Forwarded-For names the request's address. None by
  // default, so that a client cannot name its own.
  TTrustedProxies trusted_proxies_;

 private:
  friend class TRestListener;
  struct TEndpointEntry {
    std::string name;
    TEndpoint endpoint;
  };
  void LogResponse(std::int64_t event_timestamp, const TRestResponse& response);
  // The two lines of an answer into lines[0] and lines[1]; of its made body when there is one.
  void ResponseLines(std::int64_t event_timestamp, const TRestResponse& response, TLogLine* lines,
                     const TMadeBody* made = nullptr);
  // The envelope's end after its data: the message when there is one.
  void CloseEnvelope(TJsonWriter& writer, int http_response_code, const std::string& language);
  // The request data and its log line, unchecked.
  const std::string& ReadRequestData(TRestRequest& request, TLogLine& line);
  void LogArrival(std::int64_t event_timestamp, const TRestRequest& request);

  std::vector<TEndpointEntry> endpoints_;
  bool destroyed_ = false;
  std::atomic<std::uint64_t> requests_answered_{0};
  std::atomic<std::uint64_t> body_reads_{0};
};

}  // namespace korvane
