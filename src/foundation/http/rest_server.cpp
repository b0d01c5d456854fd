/*
 * Runs the REST server base. Start builds a TRestListener over this object and its limits.
 * DoCommandGet handles HEAD, GET and POST: it logs the arrival, turns the path into an endpoint
 * name and dispatches through InvokePublishedMethod; other commands go to DoCommandOther.
 * Endpoints read input through GetRequestData and answer through the BuildHttpResponse,
 * Begin/EndHttpResponse or StreamHttpResponse envelope builders, each of which sets the status and
 * logs the answer. Failures thrown by an endpoint become an error envelope. All logging goes
 * through the virtual WriteLog, WriteLogLines and LogAdmits slots.
 */
#include "foundation/http/rest_server.h"

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "foundation/core/json_writer.h"
#include "foundation/core/utils.h"
#include "foundation/http/rest_listener.h"

namespace korvane {

// Registers the base endpoints first; subclass constructors run after this one, so their entries
// land later in endpoints_ and win the backward search in InvokePublishedMethod.
TBaseRestServer::TBaseRestServer() {
  RegisterEndpoint("Ping", &TBaseRestServer::Ping);
  // This name matches a request for /favicon.ico, because MethodNameFromURI turns the dot into an
  // underscore.
  RegisterEndpoint("favicon_ico", &TBaseRestServer::favicon_ico);
}

TBaseRestServer::~TBaseRestServer() {
  Destroy();
}

void TBaseRestServer::Destroy() {
  // The flag makes repeated calls do nothing, so the log line and Stop happen at most once,
  // whether a subclass destructor or this one calls first.
  if (destroyed_) return;
  destroyed_ = true;
  WriteLog("TBaseRestServer.Destroy", ltGeneral);
  Stop();
  // Released only after Stop, so the listener is deactivated before it is destroyed.
  FServer.reset();
}

bool TBaseRestServer::Start() {
  // Each Start builds a new listener, replacing any one already held in FServer.
  FStartTime = Now();
  FServer = std::make_unique<TRestListener>(*this, limits_);
  WriteLog("[TBaseRestServer.Start] FServer prepared", ltGeneral);
  // Per the header a bind failure throws here, before FStarted is set.
  FServer->Activate(http_bind_ip_, FHTTPPort);
  FStarted = true;
  return true;
}

bool TBaseRestServer::Stop() {
  // Before Start, or after Destroy has reset FServer, this only clears the flag.
  if (FServer) FServer->Deactivate();
  FStarted = false;
  return true;
}

std::uint16_t TBaseRestServer::BoundPort() const {
  // 0 until Start has created a listener, and again after Destroy.
  return FServer ? FServer->Port() : 0;
}

// Both log slots discard everything in the base; a subclass overrides them.
void TBaseRestServer::WriteLog(const std::string&, TLogType) {}
void TBaseRestServer::WriteLog(const std::string&, std::initializer_list<TFormatArg>, TLogType) {}

// An empty message makes CloseEnvelope and the code-based BuildHttpResponse leave out the message
// key.
std::string TBaseRestServer::GetResponseMessage(int, const std::string&) {
  return {};
}

void TBaseRestServer::onQuerySSLPort(std::uint16_t port, bool& use_ssl) {
  // Every port is reported as plain HTTP; the value is logged after it is set.
  use_ssl = false;
  WriteLog("TBaseRestServer.onQuerySSLPort: APort = %d, VUseSSL = %s", {port, BoolToStr(use_ssl)},
           ltGeneral);
}

void TBaseRestServer::ProcessException(std::string_view class_name, std::string_view message) {
  WriteLog("HTTP Exception: [%s] %s", {class_name, message}, ltError);
}

void TBaseRestServer::RegisterEndpoint(std::string name, TEndpoint endpoint) {
  // Empty names and empty callables are refused, so every stored entry can be matched and called.
  if (name.empty() || !endpoint) throw std::invalid_argument("endpoint needs a name and a body");
  // Duplicates are accepted: a later entry with the same name, in any case, shadows the earlier
  // one in the backward search.
  endpoints_.push_back({std::move(name), std::move(endpoint)});
}

std::int64_t TBaseRestServer::EventTimestamp(const TRestRequest& request) {
  // Without a Date header every request would share one id, and the log could not tell
  // concurrent requests apart.
  if (request.Date().ms == 0) return request.ArrivalID();
  // Milliseconds between the header's time and the epoch constant: a Date one second after the
  // constant yields 1000.
  const std::int64_t d = request.Date().ms - kNoDateEventTimestamp;
  // A date before the constant is turned into its positive distance from it.
  return d < 0 ? -d : d;
}

std::string TBaseRestServer::GetAuthorizationString(const TRestRequest& request) {
  try {
    const std::string_view v = request.Header("Authorization");
    // The scheme is matched without regard to case; the seven characters strip "bearer " with one
    // space, so "Bearer  1234" keeps " 1234".
    if (StartsWithIgnoreCase(v, "bearer ")) return std::string(v.substr(7));
    // Any other scheme, or a bare "Bearer" with no space after it, comes back unchanged.
    return std::string(v);
  } catch (...) {
    // Any exception while reading the header yields an empty string instead of failing the caller.
    return {};
  }
}

const std::string& TBaseRestServer::ReadRequestData(TRestRequest& request, TLogLine& line) {
  // Marks the data as read; DoCommandGet checks this marker to learn whether the endpoint read the
  // body itself.
  request.SetDataMarker("1");
  // A body is read where it lies: a 16 MB one is not held twice.
  const std::string* data = nullptr;
  // A POST body is referenced in place, GET parameters become a JSON object kept by the request,
  // and any other command leaves data null.
  if (request.CommandType() == hcPOST && request.HasPostStream())
    data = &request.PostStream();
  else if (request.CommandType() == hcGET)
    data = &request.KeepMadeData(ParamsToJson(request.Params()));
  // HEAD, a POST without a stream and empty data all fall back to "{}", kept by the request so the
  // returned reference stays valid.
  if (!data || data->empty()) data = &request.KeepMadeData("{}");
  const std::int64_t id = EventTimestamp(request);
  // The line is built but not written: the caller decides when, so DoCommandGet can write it in
  // one batch with the response lines.
  line.text = Format("[%d] RequestBody: [%s] %s",
                     {id, request.DataMarker(), "\r\n" + LoggedBodyText(id, *data)});
  line.type = ltInfo;
  return *data;
}

const std::string& TBaseRestServer::GetRequestData(TRestRequest& request) {
  TLogLine line;
  const std::string& data = ReadRequestData(request, line);
  // Logged before the check, so an invalid body still appears in the log.
  WriteLog(line.text, line.type);
  // Only text that does not classify as JSON fails, with code invalid_fields.
  if (ClassifyJson(data) == TJsonTop::invalid) throw CreateResultError(rc::invalid_fields);
  return data;
}

// Reason phrases for the statuses this server uses; any other status, such as 418, gets an empty
// phrase.
std::string TBaseRestServer::GetHTTPStatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return {};
  }
}

// Every leading and trailing slash is trimmed, then dots and inner slashes become underscores:
// "//a/b.c/" becomes "a/b.c", then "a_b_c"; "/" becomes empty, which RegisterEndpoint never
// accepts as a name.
std::string TBaseRestServer::MethodNameFromURI(std::string_view uri) {
  while (!uri.empty() && uri.front() == '/') uri.remove_prefix(1);
  while (!uri.empty() && uri.back() == '/') uri.remove_suffix(1);
  std::string name(uri);
  for (char& c : name)
    if (c == '.' || c == '/') c = '_';
  return name;
}

namespace {

// The code envelopes never change while there is no message: built once.
const std::string& CodeEnvelope(TResultCode code) {
  // The 256 envelopes are built on first use; static local initialization runs the lambda once
  // even when first calls are concurrent.
  static const auto table = [] {
    std::array<std::string, 256> t;
    for (int c = 0; c < 256; ++c) {
      TJsonWriter w(true);
      w.BeginObject();
      w.Key("response_code");
      w.Int(c);
      w.Key("response_data");
      // Codes past the text table get a generated text, so code 150 reads "unknown_error: 150".
      if (c < static_cast<int>(kResponseTextSize))
        w.String(ResponseText[static_cast<std::size_t>(c)]);
      else
        w.String(Format("unknown_error: %d", {c}));
      w.EndObject();
      t[static_cast<std::size_t>(c)] = w.Take();
    }
    return t;
  }();
  // Indexed by the code directly, so the code must be below 256.
  return table[code];
}

// The envelope's code of an answer with data: ok with status 200, else operation_failed.
int EnvelopeCode(int http_response_code) {
  return http_response_code == 200 ? rc::ok : rc::operation_failed;
}

}  // namespace

void TBaseRestServer::BuildHttpResponse(std::int64_t event_timestamp, TRestResponse* response,
                                        std::string_view response_data, int http_response_code) {
  // A null response makes the call a no-op.
  if (!response) return;
  // The writer now stands right after the response_data key, waiting for one value.
  TJsonWriter w = BeginHttpResponse(http_response_code);
  if (response_data.empty()) {
    // With no data the value is the text of the envelope code: status 500 with empty data gives
    // operation_failed under code 29.
    w.String(ResponseText[static_cast<std::size_t>(EnvelopeCode(http_response_code))]);
  } else {
    const TJsonTop top = ClassifyJson(response_data);
    // Only an object or array is embedded; a JSON scalar such as 5 is stored as the string "5".
    if (top == TJsonTop::object || top == TJsonTop::array)
      w.RawJson(response_data);  // embedded with its number digits as they stand
    else
      w.String(response_data);
  }
  EndHttpResponse(event_timestamp, response, std::move(w), http_response_code);
}

TJsonWriter TBaseRestServer::BeginHttpResponse(int http_response_code) {
  TJsonWriter w(true);
  w.BeginObject();
  w.Key("response_code");
  // Status 200 maps to code ok, and any other status maps to operation_failed.
  w.Int(EnvelopeCode(http_response_code));
  w.Key("response_data");
  return w;
}

void TBaseRestServer::EndHttpResponse(std::int64_t event_timestamp, TRestResponse* response,
                                      TJsonWriter writer, int http_response_code) {
  if (!response) return;
  // Status and reason are set before the body is closed, and LogResponse reads them afterwards.
  response->ResponseNo = http_response_code;
  response->ReasonPhrase = GetHTTPStatusText(http_response_code);
  CloseEnvelope(writer, http_response_code, response->ContentLanguage);
  response->ContentText = writer.Take();
  LogResponse(event_timestamp, *response);
}

void TBaseRestServer::CloseEnvelope(TJsonWriter& writer, int http_response_code,
                                    const std::string& language) {
  // The message is looked up for the envelope code, not the HTTP status; an empty message leaves
  // the key out.
  if (const std::string message = GetResponseMessage(EnvelopeCode(http_response_code), language);
      !message.empty()) {
    writer.Key("message");
    writer.String(message);
  }
  writer.EndObject();
}

void TBaseRestServer::StreamHttpResponse(std::int64_t event_timestamp, TRestResponse* response,
                                         TJsonWriter writer, TEnvelopeRest rest,
                                         int http_response_code) {
  if (!response) return;
  response->ResponseNo = http_response_code;
  response->ReasonPhrase = GetHTTPStatusText(http_response_code);
  // TakePart hands over the text written so far (the envelope's start and the first data) as the
  // part sent before the producer runs; the writer keeps its open nesting.
  response->ContentText = writer.TakePart();
  // The writer goes on where the content text ends; the producer runs once.
  auto state = std::make_shared<TJsonWriter>(std::move(writer));
  response->SetBodyProducer(
      [this, state, rest = std::move(rest), http_response_code,
       language = response->ContentLanguage](const TBodyWrite& write) {
        TJsonWriter& w = *state;
        // rest writes the remaining data; each flush sends the writer's current text and drops it,
        // so no byte is sent twice.
        rest(w, [&] {
          write(w.str());
          w.DropText();
        });
        // After rest returns, the envelope is closed and its tail sent; if rest throws, these
        // steps are skipped and the answer is cut.
        CloseEnvelope(w, http_response_code, language);
        write(w.str());
      },
      [this, event_timestamp](const TRestResponse& sent, const TMadeBody& made) {
        // Runs once the answer is sent, so the logged body comes from the made body rather than
        // ContentText.
        TLogLine lines[2];
        ResponseLines(event_timestamp, sent, lines, &made);
        WriteLogLines(lines);
      });
}

void TBaseRestServer::BuildHttpResponse(std::int64_t event_timestamp, TRestResponse* response,
                                        TResultCode response_code, int http_response_code,
                                        std::string_view own_message) {
  if (!response) return;
  response->ResponseNo = http_response_code;
  response->ReasonPhrase = GetHTTPStatusText(http_response_code);
  TResultCode code = response_code;
  // A non-200 answer never claims success: code ok becomes unknown_result, so status 400 with ok
  // gives code 1.
  if (http_response_code != 200 && code == rc::ok) code = rc::unknown_result;
  // own_message wins when given; otherwise the hook is asked, and it returns empty in the base.
  const std::string message = own_message.empty()
                                  ? GetResponseMessage(code, response->ContentLanguage)
                                  : std::string(own_message);
  if (message.empty()) {
    // Without a message, the prebuilt envelope for the code is copied.
    response->ContentText = CodeEnvelope(code);
  } else {
    // With a message, the envelope is built anew in CodeEnvelope's layout, with a message key
    // added.
    TJsonWriter w(true);
    w.BeginObject();
    w.Key("response_code");
    w.Int(code);
    w.Key("response_data");
    if (code < kResponseTextSize)
      w.String(ResponseText[code]);
    else
      w.String(Format("unknown_error: %d", {code}));
    w.Key("message");
    w.String(message);
    w.EndObject();
    response->ContentText = w.Take();
  }
  LogResponse(event_timestamp, *response);
}

namespace {

// The request's header lines as LogArrival writes them: each name and value cleaned of line
// breaks and bad bytes, the CR LF between them ours.
std::string LogSafeHeaderLines(const TRestRequest& request) {
  // Each header field becomes one "name: value" line; the CR LF is appended after cleaning, so it
  // survives.
  std::string out;
  out.reserve(128);
  for (const auto& f : request.Raw()) {
    out += LogSafeText({f.name_string().data(), f.name_string().size()});
    out += ": ";
    out += LogSafeText({f.value().data(), f.value().size()});
    out += "\r\n";
  }
  return out;
}

}  // namespace

void TBaseRestServer::LogArrival(std::int64_t id, const TRestRequest& request) {
  // Leading slashes are dropped so the logged URL has one slash after the host; the scheme is
  // always written as http.
  std::string_view target = request.URI();
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  // Host and path come from outside and are cleaned; the header block is cleaned field by field,
  // then its secret values are masked.
  WriteLog("[%d] [%s] %s://%s/%s, RemoteIP: %s, Headers:%s",
           {id, request.Command(), "http", LogSafeText(request.Host()), LogSafeText(target),
            request.RemoteIP(), "\r\n" + MaskSecretHeaders(LogSafeHeaderLines(request))},
           ltInfo);
}

void TBaseRestServer::ResponseLines(std::int64_t id, const TRestResponse& response,
                                    TLogLine* lines, const TMadeBody* made) {
  // Types are set even when nothing is built, so callers can still pass both lines on.
  lines[0].type = lines[1].type = ltInfo;
  // The body's masked copy may be as long as a whole transaction list.
  if (!LogAdmits(ltInfo)) return;
  // An empty phrase, as for statuses GetHTTPStatusText does not know, is replaced by the standard
  // one.
  const std::string_view reason =
      response.ReasonPhrase.empty() ? StandardReason(response.ResponseNo) : response.ReasonPhrase;
  lines[0].text = Format(
      "[%d] ResponseHeaders [%d %s]: %s",
      {id, response.ResponseNo, reason, "\r\n" + MaskSecretHeaders(response.CustomHeaderLines())});
  // A download answer logs its disposition instead of its bytes.
  if (EqualsIgnoreCase(response.ContentType, "application/save"))
    lines[1].text =
        Format("[%d] ResponseBody: %s", {id, "\r\n" + LogSafeText(response.ContentDisposition)});
  else {
    // Shown up to a bound: both of its lines share one masked copy of that.
    lines[1].text = Format("[%d] ResponseBody: \r\n", {id});
    // The body is attached as a tail, not copied into the text: the made body's bounded copy when
    // given, otherwise the response's own.
    lines[1].tail = made ? made->LoggedText() : response.LoggedContentText();
  }
}

void TBaseRestServer::LogResponse(std::int64_t id, const TRestResponse& response) {
  TLogLine lines[2];
  ResponseLines(id, response, lines);
  WriteLogLines(lines);
}

bool TBaseRestServer::LogAdmits(TLogType) const {
  return true;
}

void TBaseRestServer::WriteLogLines(std::span<const TLogLine> lines) {
  // A tail is joined only here, so the long text is copied only for lines actually written.
  for (const auto& line : lines)
    WriteLog(line.tail ? line.text + *line.tail : line.text, line.type);
}

void TBaseRestServer::InvokePublishedMethod(std::string_view name, TRestRequest& request,
                                            TRestResponse& response) {
  // Registered last means declared furthest down the class tree: walk backwards.
  for (auto it = endpoints_.rbegin(); it != endpoints_.rend(); ++it) {
    // Case is ignored, so "ping", "Ping" and "pInG" reach the same endpoint.
    if (EqualsIgnoreCase(it->name, name)) {
      it->endpoint(request, response);
      return;
    }
  }
  // No match throws method_not_found, which DoCommandGet maps to 404.
  throw CreateResultError(rc::method_not_found);
}

void TBaseRestServer::DoCommandGet(TRestRequest& request, TRestResponse& response) {
  // Computed once and shared by every log line of this request.
  const std::int64_t id = EventTimestamp(request);
  LogArrival(id, request);
  // Cleared so that afterwards a non-empty marker proves the endpoint read the data.
  request.SetDataMarker({});
  response.ContentLanguage = std::string(request.Header("Accept-Language"));
  response.ContentType = "application/json";
  // Chunked answers are allowed only from HTTP/1.1 on; older clients get a content length.
  response.SetChunkedAllowed(request.Raw().version() >= 11);
  const std::string name = MethodNameFromURI(request.URI());
  auto fail = [&](int help_context, const std::string& class_name, const std::string& text,
                  int http_status, const std::string& message) {
    WriteLog("[%d] Method execution exception (\"%s\"): [%d / %s] %s",
             {id, LogSafeText(name), help_context, class_name, LogSafeText(text)}, ltInfo);
    // Whatever the endpoint had put in place, the answer is now the error envelope.
    response.ClearContentStream();
    // Whatever the endpoint set up (a stream, a producer, a file or a disposition) is dropped
    // before the error envelope replaces it.
    response.ClearBodyProducer();
    response.SetContentFile(nullptr);
    response.ContentDisposition.clear();
    response.ContentType = "application/json";
    // An exception that carries its own status keeps its message; a bare result code gets its
    // mapped status; anything else becomes method_execution_exception with 500.
    if (http_status != 0)
      BuildHttpResponse(id, &response, static_cast<TResultCode>(help_context), http_status,
                        message);
    else if (IsResultCode(help_context))
      BuildHttpResponse(id, &response, static_cast<TResultCode>(help_context),
                        ResultCodeHttpStatus(help_context));
    else
      BuildHttpResponse(id, &response, rc::method_execution_exception, 500);
  };
  try {
    InvokePublishedMethod(name, request, response);
  } catch (const std::exception& e) {
    // Only a recognized result code keeps the exception's status and text; others pass 0 and take
    // the generic branch.
    const int status = IsResultCode(GetHelpContext(e)) ? GetHttpStatus(e) : 0;
    fail(GetHelpContext(e), GetExceptionClassName(e), GetExceptionText(e), status,
         status != 0 ? e.what() : "");
  } catch (...) {
    // A throw that is not a std::exception logs class "unknown" and takes the generic 500 path.
    fail(0, "unknown", "", 0, "");
  }
  // The closing lines follow each other with nothing between: one slot call for all of them.
  TLogLine lines[3];
  // Slot 0 holds the request body line and slots 1 and 2 the response lines; first stays 1 when
  // there is no request line to write.
  std::size_t first = 1;
  if (request.DataMarker().empty()) {
    // Nobody read the request data: read it once so that the body is logged. Whether it is
    // valid JSON is of no interest here.
    try {
      // ReadRequestData does not validate, so a non-JSON body sent to an endpoint that never read
      // it is logged without failing the answer.
      ReadRequestData(request, lines[0]);
      first = 0;
    } catch (const std::exception& e) {
      // The answer goes out all the same; the log tells why its request line is missing.
      ProcessException(GetExceptionClassName(e), GetExceptionText(e));
    }
  }
  // For an answer held whole, the lines are written now, after any lines the builders already
  // logged.
  if (!response.HasBodyProducer()) {
    ResponseLines(id, response, lines + 1);
    WriteLogLines(std::span<const TLogLine>(lines + first, lines + 3));
    return;
  }
  // The body is made while it is sent: its lines wait for it, the request's with them.
  response.AddBodyDone([this, id, first, request_line = std::move(lines[0])](
                           const TRestResponse& sent, const TMadeBody& made) {
    // The request line was moved into the callback; the response lines are built from the made
    // body once it has been sent.
    TLogLine done[3] = {request_line};
    ResponseLines(id, sent, done + 1, &made);
    WriteLogLines(std::span<const TLogLine>(done + first, done + 3));
  });
}

void TBaseRestServer::DoCommandOther(TRestRequest& request, TRestResponse& response) {
  const std::int64_t id = EventTimestamp(request);
  LogArrival(id, request);
  response.ContentType = "application/json";
  // The command gets 501 and code method_not_found without running any endpoint.
  BuildHttpResponse(id, &response, rc::method_not_found, 501);
}

void TBaseRestServer::Ping(TRestRequest& request, TRestResponse& response) {
  // Code ok with status 200, so the envelope's data reads "ok".
  BuildHttpResponse(EventTimestamp(request), &response, rc::ok, 200);
}

void TBaseRestServer::favicon_ico(TRestRequest&, TRestResponse& response) {
  // Read on each request from a path relative to the process's working directory.
  std::ifstream file("favicon.ico", std::ios::binary);
  std::string bytes;
  if (file.is_open())
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // A missing file or a read error gets a plain-text 404 instead of an envelope.
  if (!file.is_open() || file.bad()) {
    response.ResponseNo = 404;
    response.ReasonPhrase = GetHTTPStatusText(404);
    response.ContentType = "text/plain";
    response.ContentText = "File Not Found";
    return;
  }
  // The bytes go out unchanged as the content stream; the status is left as the response already
  // holds it.
  response.SetContentStream(std::move(bytes));
}

}  // namespace korvane
