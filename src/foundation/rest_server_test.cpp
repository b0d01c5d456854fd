/*
 * Tests the REST server base class through a subclass shaped like a real service, both by calling
 * its dispatcher directly and over real loopback sockets. TTestServer registers its test endpoints
 * in its constructor and keeps every log line in memory, so tests can check what was logged and
 * what was masked. A small blocking client sends one raw HTTP/1.1 request per connection, reads
 * until the server closes it, and parses the status, reason, lower-cased headers and body. Socket
 * tests call Start first and read BoundPort; listener tests then use TRestServerLimits to shrink
 * body caps, connection caps, I/O timeouts and the stop grace.
 */
#include "foundation/rest_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/json_writer.h"

namespace korvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace http = boost::beast::http;

// Id that the tests expect whenever no usable Date header is present, in both EventTimestamp
// results and log prefixes: 25569 × 86,400,000 = 2,209,161,600,000.
constexpr std::int64_t kNoDateId = 25569LL * 86'400'000LL;

// A service as the real one is built: its own endpoints registered in its constructor, its log
// slots overridden. Lines are kept in memory, written on the calling thread.
class TTestServer : public TBaseRestServer {
 public:
  // Port 0 asks the OS for any free port, so tests must read the real one from BoundPort after
  // Start. Each endpoint builds its answer with the request's EventTimestamp, so log lines carry
  // the same id.
  explicit TTestServer(TRestServerLimits limits = {}) {
    FLimits = limits;
    FHTTPBindIP = "127.0.0.1";
    FHTTPPort = 0;
    RegisterEndpoint("SaveKKM", &TTestServer::SaveKKM);
    RegisterEndpoint("GetKKMList", &TTestServer::SaveKKM);
    // Reached by the target /a/b.c, because MethodNameFromURI turns slashes and dots into
    // underscores.
    RegisterEndpoint("a_b_c", [this](TRestRequest& rq, TRestResponse& rs) {
      BuildHttpResponse(EventTimestamp(rq), &rs, std::string_view("abc"), 200);
    });
    RegisterEndpoint("Echo", [this](TRestRequest& rq, TRestResponse& rs) {
      BuildHttpResponse(EventTimestamp(rq), &rs, GetRequestData(rq), 200);
    });
    // Each test sets thrower to choose which failure this endpoint raises; the default does
    // nothing.
    RegisterEndpoint("Fail", [this](TRestRequest&, TRestResponse&) { thrower(); });
    // Puts secrets into a response header and the response body, so LogsNeverShowSecrets can check
    // that both are masked in the logs. It reads the request data first so the request body is
    // logged too.
    RegisterEndpoint("Secret", [this](TRestRequest& rq, TRestResponse& rs) {
      GetRequestData(rq);
      rs.CustomHeaders.push_back({"Proxy-Authorization", "Basic c2VjcmV0LWhkcg=="});
      BuildHttpResponse(
          EventTimestamp(rq), &rs,
          std::string_view(R"({"operator":{"access_pin":"7310","db_password":"pg-pass-77"}})"),
          200);
    });
    // Holds a request in flight: it signals entered, then waits until the test sets release. Each
    // promise can be set only once, so a server instance serves Block at most once.
    RegisterEndpoint("Block", [this](TRestRequest& rq, TRestResponse& rs) {
      entered.set_value();
      release.get_future().wait();
      Ping(rq, rs);
    });
  }
  // Destroy runs while the TTestServer part still exists, so connection threads that log into
  // lines_ stop before the mutex and vector are destroyed.
  ~TTestServer() override { Destroy(); }

  using TBaseRestServer::WriteLog;
  // Connection threads log at the same time as the test reads, so each append is guarded by
  // mutex_.
  void WriteLog(const std::string& data, TLogType type) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({data, type});
  }
  void WriteLog(const std::string& data, std::initializer_list<TFormatArg> params,
                TLogType type) override {
    WriteLog(Format(data, params), type);
  }
  // Joins every line with "\n"; EveryLineOfOneRequest compares against this exact joining.
  std::string Logs() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& [text, type] : lines_) all += text + "\n";
    return all;
  }
  // True only if one line has both the given type and the text as a substring.
  bool Logged(const std::string& text, TLogType type) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.second == type && l.first.find(text) != std::string::npos) return true;
    return false;
  }

  void SaveKKM(TRestRequest& rq, TRestResponse& rs) {
    BuildHttpResponse(EventTimestamp(rq), &rs, std::string_view(R"({"saved":true})"), 200);
  }

  std::function<void()> thrower = [] {};
  std::promise<void> entered, release;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, TLogType>> lines_;
};

// Builds a request without a socket; 11 is HTTP/1.1 in Beast. A request counts as having a body
// only when body is non-empty, so an empty POST reads as "{}".
TRestRequest MakeRequest(http::verb verb, std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers = {},
                         std::string body = {}) {
  TRestRequest::TBeastRequest r(verb, target, 11);
  for (auto& [n, v] : headers) r.set(n, v);
  const bool has_body = !body.empty();
  r.body() = std::move(body);
  return TRestRequest(std::move(r), "127.0.0.1", has_body);
}

// --- A small blocking HTTP client on 127.0.0.1 ------------------------------------------------

int Connect(std::uint16_t port) {
  // A socket() failure is not checked here; connect then fails and -1 is returned.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With SO_RCVTIMEO, recv returns -1 after 10 s of silence, and ReadUntil then stops with what it
  // has.
  timeval tv{10, 0};  // a broken server fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the loop keeps sending the rest. MSG_NOSIGNAL turns a
// write to a closed peer into an error return instead of SIGPIPE; on any error the rest is dropped
// without notice.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// With an empty end_mark it reads until the peer closes or the receive timeout fires. Otherwise it
// stops once the mark has arrived, and bytes past the mark in the same recv are kept too.
std::string ReadUntil(int fd, std::string_view end_mark) {
  std::string got;
  char buf[4096];
  while (end_mark.empty() || got.find(end_mark) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// status stays 0 when nothing parseable came back, for example when the connection was closed
// without an answer; raw is kept for failure messages.
struct THttpReply {
  std::string raw;
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string Header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  // A body that is not JSON gives a null value, so a later is_object or at() check fails the test.
  boost::json::value Json() const {
    auto v = TryParseJson(body);
    return v ? *v : boost::json::value();
  }
};

// The first line keeps its trailing '\r' because getline splits only on '\n'. For "HTTP/1.1 200
// OK\r" (16 chars), substr(9, 3) is "200" and substr(13, 16 - 14) is "OK".
THttpReply ParseReply(std::string raw) {
  THttpReply r;
  r.raw = raw;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  r.status = std::stoi(line.substr(9, 3));
  r.reason = line.size() > 13 ? line.substr(13, line.size() - 14) : "";
  while (std::getline(head, line)) {
    // Header lines need the '\r' removed before the value is cut after ": ".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(colon + 2);
  }
  // The body is everything after the blank line, exactly as read; no transfer decoding is done.
  r.body = raw.substr(head_end + 4);
  return r;
}

// One request per connection: it reads until the server closes, which the "Connection: close"
// answers allow. If the connect fails, a default reply with status 0 is returned.
THttpReply Exchange(std::uint16_t port, std::string_view request) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  SendAll(fd, request);
  THttpReply r = ParseReply(ReadUntil(fd, {}));
  ::close(fd);
  return r;
}

// Adds Host, any extra header lines (each must end in "\r\n") and the blank line that ends the
// head. No body is sent, although the method may be POST.
std::string Get(std::string_view method_and_target, std::string extra_headers = {}) {
  return std::string(method_and_target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "\r\n";
}

class RestServerSocketTest : public ::testing::Test {
 protected:
  // The ASSERT in SetUp stops the test when the server did not bind, so no test body talks to port
  // 0.
  void SetUp() override {
    server_.Start();
    port_ = server_.BoundPort();
    ASSERT_NE(port_, 0);
  }
  TTestServer server_;
  std::uint16_t port_ = 0;
};

// --- Dispatch ---------------------------------------------------------------------------------

TEST_F(RestServerSocketTest, DispatchesByNameOverARealSocket) {
  // Each case pins one dispatch rule. Names match without regard to case, a query is ignored,
  // leading and trailing slashes are trimmed, ".json" is not stripped, and PUT and DELETE get 501
  // with envelope code 3.
  struct TCase {
    std::string request;
    int status;
    int code;  // -1: not an envelope
    std::string data;
  };
  const TCase cases[] = {
      {Get("GET /Ping"), 200, 0, "ok"},
      {Get("GET /ping"), 200, 0, "ok"},
      {Get("GET /Ping.json"), 404, 3, "method_not_found"},
      {Get("GET /"), 404, 3, "method_not_found"},
      {Get("GET /Get%4BKMList"), 404, 3, "method_not_found"},  // no percent-decoding
      {Get("GET /Ping?x=1"), 200, 0, "ok"},
      {Get("GET //SaveKKM/"), 200, 0, R"({"saved":true})"},
      {Get("GET /a/b.c"), 200, 0, "abc"},
      {Get("POST /pInG"), 200, 0, "ok"},
      {Get("PUT /Ping"), 501, 3, "method_not_found"},
      {Get("DELETE /Ping"), 501, 3, "method_not_found"},
  };
  // Every answer is checked for the same framing: a reason text that matches the status,
  // Connection: close, a JSON content type, a Content-Length equal to the body read, and no
  // "message" key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const THttpReply r = Exchange(port_, c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, TBaseRestServer::GetHTTPStatusText(c.status));
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
    const auto j = r.Json();
    ASSERT_TRUE(j.is_object()) << r.raw;
    EXPECT_EQ(j.at("response_code"), c.code);
    const auto& data = j.at("response_data");
    // Object data is serialized again before comparing, so {"saved":true} matches its compact
    // text.
    EXPECT_EQ(data.is_string() ? std::string(data.get_string()) : WriteJson(data), c.data);
    EXPECT_FALSE(j.as_object().contains("message"));
  }
}

// HEAD gets the same Content-Length as the GET body while the body itself is empty.
TEST_F(RestServerSocketTest, HeadAnswersTheHeadersOfGetWithoutBody) {
  const THttpReply get = Exchange(port_, Get("GET /Ping"));
  const THttpReply head = Exchange(port_, Get("HEAD /Ping"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.Header("connection"), "close");
}

// TOverriding registers "PING" after TTestServer's constructor has run, and "/ping" still reaches
// it, so later registrations win and names are matched without regard to case.
TEST(RestServerTest, SubclassEndpointsComeBeforeTheBase) {
  struct TOverriding : TTestServer {
    TOverriding() {
      RegisterEndpoint("PING", [this](TRestRequest& rq, TRestResponse& rs) {
        BuildHttpResponse(EventTimestamp(rq), &rs, std::string_view("mine"), 200);
      });
    }
  } server;
  auto rq = MakeRequest(http::verb::get, "/ping");
  TRestResponse rs;
  server.DoCommandGet(rq, rs);
  EXPECT_THAT(rs.ContentText, HasSubstr("\"mine\""));
  EXPECT_EQ(TBaseRestServer::MethodNameFromURI("//a/b.c/"), "a_b_c");
}

// The favicon is looked up in the current directory, so the test moves into a fresh temp directory
// named by its pid. Only EXPECTs are used, so the directory and cwd are always restored at the
// end.
TEST(RestServerTest, FaviconIsServedFromTheWorkingDirectory) {
  const auto saved = std::filesystem::current_path();
  const auto dir =
      std::filesystem::temp_directory_path() / ("korvane_favicon_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  TTestServer server;
  auto fetch = [&] {
    auto rq = MakeRequest(http::verb::get, "/favicon.ico");
    TRestResponse rs;
    server.DoCommandGet(rq, rs);
    return rs;
  };
  const TRestResponse missing = fetch();
  EXPECT_EQ(missing.ResponseNo, 404);
  EXPECT_EQ(missing.ContentType, "text/plain");
  EXPECT_EQ(missing.Body(), "File Not Found");
  // The length argument keeps the NUL and 0xff bytes, so the body check shows a binary file is
  // served byte for byte.
  const std::string icon("\0\0\1\0icon\xff", 9);
  // The temporary ofstream is destroyed at the end of this statement, which flushes and closes the
  // file before the second fetch.
  std::ofstream(dir / "favicon.ico", std::ios::binary) << icon;
  const TRestResponse found = fetch();
  EXPECT_EQ(found.ResponseNo, 200);
  EXPECT_EQ(found.Body(), icon);
  std::filesystem::current_path(saved);
  std::filesystem::remove_all(dir);
}

// --- Request data ------------------------------------------------------------------------------

TEST(RestServerTest, GetQueryBecomesJson) {
  struct TCase {
    std::string query;
    std::string json;
  };
  // The rules shown: integers stay numbers up to 64 bits, other numeric text becomes true when
  // nonzero, leading zeros or overflow keep a string, and the last duplicate wins. Pairs without
  // "=" or without a name are dropped, true/false ignore case, and dates gain ".000". '+' becomes
  // a space, a bad escape like %zz is kept as written, and UTF-8 escapes are decoded.
  const TCase cases[] = {
      {"a=5&b=true&c=abc", R"({"a":5,"b":true,"c":"abc"})"},
      {"n=1.5&z=0.0&m=0&e=1e3", R"({"n":true,"z":false,"m":0,"e":true})"},
      {"flag&=5&a=", R"({"a":""})"},  // no "=" or no name: skipped
      {"ofd_id=4294967296&tin=123456789012", R"({"ofd_id":4294967296,"tin":123456789012})"},
      {"lo=-2147483649&hi=2147483647&p=%2B7", R"({"lo":-2147483649,"hi":2147483647,"p":7})"},
      {"big=99999999999999999999", R"({"big":"99999999999999999999"})"},
      {"pin=0012&Access_Pin=007", R"({"pin":"0012","Access_Pin":"007"})"},
      {"a=1&b=3&a=2", R"({"a":2,"b":3})"},
      {"b=FALSE&t=True", R"({"b":false,"t":true})"},
      {"d=2024-05-01&dt=2024-05-01T10:20:30",
       R"({"d":"2024-05-01T00:00:00.000","dt":"2024-05-01T10:20:30.000"})"},
      {"s=hello%20w+x%zz&k%5B%5D=%D0%B0", R"({"s":"hello w x%zz","k[]":"а"})"},
      {"", "{}"},
  };
  TTestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rq = MakeRequest(http::verb::get, "/Echo?" + c.query);
    EXPECT_EQ(server.GetRequestData(rq), c.json);
    // After the data has been read, DataMarker reports "1".
    EXPECT_EQ(rq.DataMarker(), "1");
  }
}

TEST(RestServerTest, PostHeadAndFormRequestData) {
  TTestServer server;
  const std::pair<std::string, std::string> form = {
      "Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"};
  // An empty POST and a HEAD both read as "{}", and HEAD ignores its query string.
  auto empty_post = MakeRequest(http::verb::post, "/Echo");
  EXPECT_EQ(server.GetRequestData(empty_post), "{}");
  auto head = MakeRequest(http::verb::head, "/Echo?a=1");
  EXPECT_EQ(server.GetRequestData(head), "{}");
  // Form-encoded data does not become request data; its pairs are only exposed through Params,
  // with the value "0012" kept as text.
  auto form_post = MakeRequest(http::verb::post, "/Echo", {form}, "a=1&pin=0012");
  EXPECT_EQ(server.GetRequestData(form_post), "{}");
  ASSERT_EQ(form_post.Params().size(), 2u);
  EXPECT_EQ(form_post.Params()[1].value, "0012");
  // A JSON body is passed through verbatim, so 1500.50 keeps its spelling.
  auto json_post = MakeRequest(http::verb::post, "/Echo", {}, R"({"sum": 1500.50})");
  EXPECT_EQ(server.GetRequestData(json_post), R"({"sum": 1500.50})");
  auto bad_post = MakeRequest(http::verb::post, "/Echo", {}, "{not json");
  // A body that is not JSON raises EResultError with invalid_fields, and the body is still logged
  // before the throw.
  try {
    server.GetRequestData(bad_post);
    ADD_FAILURE() << "no failure";
  } catch (const EResultError& e) {
    EXPECT_EQ(e.HelpContext(), rc::invalid_fields);
  }
  EXPECT_TRUE(server.Logged("RequestBody: [1] \r\n{not json", ltInfo));
}

// Echo reads the body, so its bad JSON becomes a 400 answer. Ping does not read it, and still gets
// 200.
TEST(RestServerTest, BodyNotJsonFailsOnlyTheEndpointThatReadsIt) {
  TTestServer server;
  auto echo = MakeRequest(http::verb::post, "/Echo", {}, "plain text");
  TRestResponse echo_rs;
  server.DoCommandGet(echo, echo_rs);
  EXPECT_EQ(echo_rs.ResponseNo, 400);
  EXPECT_THAT(echo_rs.ContentText, HasSubstr("\"invalid_fields\""));

  auto ping = MakeRequest(http::verb::post, "/Ping", {}, "plain text");
  TRestResponse ping_rs;
  server.DoCommandGet(ping, ping_rs);
  EXPECT_EQ(ping_rs.ResponseNo, 200);
  // The dispatcher read the data itself so that the body is logged.
  EXPECT_EQ(ping.DataMarker(), "1");
  EXPECT_EQ(server.Logs().find("RequestBody: [1] \r\nplain text") != std::string::npos, true);
}

// --- Envelopes and statuses --------------------------------------------------------------------

TEST(RestServerTest, FailuresMapToStatusAndEnvelope) {
  struct TCase {
    std::function<void()> thrower;
    int status;
    int code;
    std::string data;
  };
  // Result codes map to HTTP statuses: 5 gives 403, 71 and 72 give 401, 2/11/15/17/61 give 400, 3
  // gives 404, and 19/73/96 give 500. Code 97, -1, std exceptions and non-std throws all become
  // code 4, method_execution_exception, with status 500.
  const TCase cases[] = {
      {[] { throw CreateResultError(5); }, 403, 5, "invalid_access_code"},
      {[] { throw CreateResultError(71); }, 401, 71, "kkm_access_denied"},
      {[] { throw CreateResultError(72); }, 401, 72, "kkm_invalid_bindings"},
      {[] { throw CreateResultError(2); }, 400, 2, "invalid_fields"},
      {[] { throw CreateResultError(11); }, 400, 11, "access_code_incorrect"},
      {[] { throw CreateResultError(15); }, 400, 15, "invalid_operator_code"},
      {[] { throw CreateResultError(17); }, 400, 17, "invalid_kkm_credentials"},
      {[] { throw CreateResultError(61); }, 400, 61, "invalid_kkm_ofd_id"},
      {[] { throw CreateResultError(3); }, 404, 3, "method_not_found"},
      {[] { throw CreateResultError(19, "Unknown DBDriverID"); }, 500, 19, "db_error"},
      {[] { throw CreateResultError(73, "bad body"); }, 500, 73,
       "source_object_deserialization_error"},
      {[] { throw CreateResultError(96); }, 500, 96, ""},
      {[] { throw CreateResultError(97); }, 500, 4, "method_execution_exception"},
      {[] { throw CreateResultError(-1); }, 500, 4, "method_execution_exception"},
      {[] { throw std::runtime_error("boom"); }, 500, 4, "method_execution_exception"},
      {[] { throw 42; }, 500, 4, "method_execution_exception"},
  };
  TTestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Only this case's thrower is active; "/fail" reaches "Fail" because names ignore case.
    server.thrower = c.thrower;
    auto rq = MakeRequest(http::verb::get, "/fail");
    TRestResponse rs;
    // Prefilled content shows the failure envelope replaces whatever the endpoint had started to
    // write.
    rs.SetContentStream("half-made answer");
    server.DoCommandGet(rq, rs);
    EXPECT_EQ(rs.ResponseNo, c.status);
    EXPECT_EQ(rs.ResponseText, TBaseRestServer::GetHTTPStatusText(c.status));
    EXPECT_EQ(rs.ContentType, "application/json");
    const auto j = TryParseJson(rs.Body());
    ASSERT_TRUE(j && j->is_object()) << rs.Body();
    EXPECT_EQ(j->at("response_code"), c.code);
    EXPECT_EQ(j->at("response_data"), c.data.c_str());
  }
  // Log lines show "[code / class] message"; exceptions that are not result errors carry code 0
  // and their type name.
  EXPECT_TRUE(server.Logged(
      "Method execution exception (\"fail\"): [5 / Exception] invalid_access_code", ltInfo));
  EXPECT_TRUE(
      server.Logged("Method execution exception (\"fail\"): [0 / runtime_error] boom", ltInfo));
}

TEST(RestServerTest, BuildHttpResponseEnvelopes) {
  TTestServer server;
  struct TCase {
    std::function<void(TRestResponse&)> build;
    int status;
    std::string text;
  };
  // The closures copy d and status because they run after the helper returns; only server is
  // captured by reference.
  auto data = [&](std::string d, int status) {
    return [&server, d, status](TRestResponse& rs) {
      server.BuildHttpResponse(1, &rs, std::string_view(d), status);
    };
  };
  auto code = [&](TResultCode c, int status) {
    return [&server, c, status](TRestResponse& rs) { server.BuildHttpResponse(1, &rs, c, status); };
  };
  // Envelopes are pretty-printed with a two-space indent. JSON objects and arrays are embedded as
  // values, while plain text and even "5" stay strings. Empty data with a 500 status becomes 29
  // operation_failed, code 0 with 400 becomes 1 unknown_result, unknown code 150 reads
  // "unknown_error: 150", and code 80 has empty data.
  const TCase cases[] = {
      {code(0, 200), 200, "{\n  \"response_code\": 0,\n  \"response_data\": \"ok\"\n}"},
      {data("[1,2]", 200), 200,
       "{\n  \"response_code\": 0,\n  \"response_data\": [\n    1,\n    2\n  ]\n}"},
      {data(R"({"sum":1500.50,"a":{"b":[]}})", 200), 200,
       "{\n  \"response_code\": 0,\n  \"response_data\": {\n    \"sum\": 1500.50,\n    \"a\": {\n"
       "      \"b\": []\n    }\n  }\n}"},
      {data("plain", 200), 200, "{\n  \"response_code\": 0,\n  \"response_data\": \"plain\"\n}"},
      {data("5", 200), 200, "{\n  \"response_code\": 0,\n  \"response_data\": \"5\"\n}"},
      {data("", 500), 500,
       "{\n  \"response_code\": 29,\n  \"response_data\": \"operation_failed\"\n}"},
      {code(0, 400), 400, "{\n  \"response_code\": 1,\n  \"response_data\": \"unknown_result\"\n}"},
      {code(150, 500), 500,
       "{\n  \"response_code\": 150,\n  \"response_data\": \"unknown_error: 150\"\n}"},
      {code(80, 500), 500, "{\n  \"response_code\": 80,\n  \"response_data\": \"\"\n}"},
  };
  for (const auto& c : cases) {
    TRestResponse rs;
    c.build(rs);
    EXPECT_EQ(rs.ResponseNo, c.status);
    EXPECT_EQ(rs.ContentText, c.text);
  }
  server.BuildHttpResponse(1, nullptr, rc::ok, 200);  // no answer object: nothing happens
  EXPECT_EQ(TBaseRestServer::GetHTTPStatusText(503), "Service Unavailable");
  // Statuses missing from the table have an empty reason text.
  EXPECT_EQ(TBaseRestServer::GetHTTPStatusText(418), "");
}

// --- Request id and authorization -------------------------------------------------------------

TEST(RestServerTest, EventTimestampComesFromTheDateHeader) {
  const std::int64_t sunday = 784111777000;  // 1994-11-06 08:49:37 UTC
  // The expected id is the Date instant turned into local time, counted in ms from the Unix epoch
  // day; this keeps the test independent of the machine's time zone.
  auto local_id = [](std::int64_t utc) {
    return UtcMsToLocal(utc).ms - kUnixEpochDays * kMsPerDay;
  };
  struct TCase {
    std::string date;
    std::int64_t id;
  };
  // RFC 1123, RFC 850 and asctime forms, plus a numeric offset, must all give the same instant;
  // text that does not parse, or a missing header, gives kNoDateId.
  const TCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", local_id(sunday)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", local_id(sunday)},
      {"Sun Nov  6 08:49:37 1994", local_id(sunday)},
      {"Sun, 06 Nov 1994 14:49:37 +0600", local_id(sunday)},
      {"yesterday", kNoDateId},
      {"", kNoDateId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.date.empty()) h.push_back({"Date", c.date});
    EXPECT_EQ(TBaseRestServer::EventTimestamp(MakeRequest(http::verb::get, "/Ping", h)), c.id);
  }
}

TEST(RestServerTest, AuthorizationString) {
  // Exactly one "Bearer " prefix is stripped, without regard to case, so a second space survives.
  // Other schemes, a bare "Bearer" and a missing header return the value as is, or "".
  const std::pair<const char*, const char*> cases[] = {
      {"Bearer 1234", "1234"},   {"bEARER 0012", "0012"},
      {"Bearer  1234", " 1234"}, {"Basic dXNlcjpw", "Basic dXNlcjpw"},
      {"Bearer", "Bearer"},      {nullptr, ""},
  };
  for (const auto& [value, expected] : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (value) h.push_back({"Authorization", value});
    EXPECT_EQ(TBaseRestServer::GetAuthorizationString(MakeRequest(http::verb::get, "/", h)),
              expected);
  }
}

// --- Log lines and masking --------------------------------------------------------------------

TEST_F(RestServerSocketTest, LogsNeverShowSecrets) {
  // The secrets are nested inside an object and inside an array element, to show that masking
  // walks the whole JSON tree.
  const std::string body =
      R"({"kkm":{"ofd_token":"tok-31337","list":[{"password":"hunter22"}]},"pin":"0042"})";
  const std::string request =
      "POST /Secret HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer 5555\r\n"
      "proxy-authorization: Basic cHJveHk6cHc=\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const THttpReply r = Exchange(port_, request);
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("pg-pass-77"));  // masking is for logs, not for the caller
  const std::string logs = server_.Logs();
  // Every secret from the request headers, request body, response header and response body must be
  // missing from the logs.
  for (const char* secret : {"5555", "cHJveHk6cHc", "tok-31337", "hunter22", "0042", "7310",
                             "pg-pass-77", "c2VjcmV0LWhkcg"})
    EXPECT_THAT(logs, Not(HasSubstr(secret))) << secret;
  // The lines are all there, with the masked values in place.
  EXPECT_THAT(logs, HasSubstr("] [POST] http://127.0.0.1/Secret, RemoteIP: 127.0.0.1, Headers:\r\n"
                              "Host: 127.0.0.1\r\nAuthorization: ****\r\n"));
  EXPECT_THAT(logs, HasSubstr("RequestBody: [1] \r\n{\"kkm\":{\"ofd_token\":\"****\""));
  EXPECT_THAT(logs, HasSubstr("ResponseHeaders [200 OK]: \r\nProxy-Authorization: ****\r\n"));
  // The response body is logged pretty-printed, so the masked key appears with ": ".
  EXPECT_THAT(logs, HasSubstr("\"access_pin\": \"****\""));
}

TEST(RestServerTest, EveryLineOfOneRequest) {
  TTestServer server;
  // With no Date header, every line carries the kNoDateId prefix; the logged URL is built from
  // Host and leaves the query out.
  auto rq = MakeRequest(http::verb::get, "/Ping?pin=0012", {{"Host", "kassa:8080"}});
  TRestResponse rs;
  server.DoCommandGet(rq, rs);
  const std::string id = std::to_string(kNoDateId);
  // Pins the exact order and text of every log line for one request, including the masked pin in
  // the request body.
  EXPECT_EQ(
      server.Logs(),
      "[" + id +
          "] [GET] http://kassa:8080/Ping, RemoteIP: 127.0.0.1, Headers:\r\nHost: kassa:8080\r\n\n"
          "[" +
          id +
          "] ResponseHeaders [200 OK]: \r\n\n"
          "[" +
          id +
          "] ResponseBody: \r\n{\n  \"response_code\": 0,\n  \"response_data\": \"ok\"\n}\n"
          "[" +
          id +
          "] RequestBody: [1] \r\n{\"pin\":\"****\"}\n"
          "[" +
          id +
          "] ResponseHeaders [200 OK]: \r\n\n"
          "[" +
          id + "] ResponseBody: \r\n{\n  \"response_code\": 0,\n  \"response_data\": \"ok\"\n}\n");
}

// --- The listener -----------------------------------------------------------------------------

TEST(RestServerListenerTest, BodyLimitAndExpectContinue) {
  TRestServerLimits limits;
  limits.max_body_bytes = 1024;
  TTestServer server(limits);
  server.Start();
  const auto port = server.BoundPort();
  auto post = [](std::string extra, std::string body) {
    return "POST /Echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n" + body;
  };
  // 1022 x's plus two quotes make exactly 1024 bytes, the limit itself, which must still be
  // accepted.
  const std::string at_limit = "\"" + std::string(1022, 'x') + "\"";
  const THttpReply ok = Exchange(port, post("Content-Length: 1024\r\n", at_limit));
  EXPECT_EQ(ok.status, 200);
  EXPECT_THAT(ok.body, HasSubstr(std::string(1022, 'x')));

  // Chunked data past the limit is refused as soon as it is seen.
  const std::string chunk = "400\r\n" + std::string(1024, 'y') + "\r\n";
  const THttpReply chunked =
      Exchange(port, post("Transfer-Encoding: chunked\r\n", chunk + chunk + "0\r\n\r\n"));
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.Json().at("response_code"), 2);

  // Expect: 100-continue: the interim answer comes before the body is sent.
  const int fd = Connect(port);
  // The head promises 8 bytes and waits; the body {"a":1} plus one space is 7 + 1 = 8 bytes.
  SendAll(fd, post("Content-Length: 8\r\nExpect: 100-continue\r\n", ""));
  EXPECT_EQ(ReadUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, R"({"a":1})" + std::string(" "));
  const THttpReply cont = ParseReply(ReadUntil(fd, {}));
  ::close(fd);
  EXPECT_EQ(cont.status, 200);
  EXPECT_EQ(cont.Json().at("response_data").at("a"), 1);
}

TEST(RestServerListenerTest, BodiesOver16MiBAreRefusedUnread) {
  TTestServer server;  // the service's own limit
  server.Start();
  const auto port = server.BoundPort();
  // Only the header is sent: the answer must come without the body being read.
  const int fd = Connect(port);
  // 16777217 is 16 MiB + 1. Only the head is sent, so the answer proves the length alone was
  // refused, and the request line is still logged.
  SendAll(fd,
          "POST /Echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
          "Content-Length: 16777217\r\n\r\n");
  const THttpReply r = ParseReply(ReadUntil(fd, {}));
  ::close(fd);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json().at("response_code"), 2);
  EXPECT_EQ(r.Json().at("response_data"), "invalid_fields");
  EXPECT_TRUE(server.Logged("] [POST] http://127.0.0.1/Echo", ltInfo));

  // 16 MiB − 2 characters plus two quotes is exactly 16,777,216 bytes, at the default limit, so it
  // is accepted.
  const std::string body = "\"" + std::string(16 * 1024 * 1024 - 2, 'z') + "\"";
  const THttpReply full = Exchange(port, "POST /Ping HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(full.status, 200);
}

TEST_F(RestServerSocketTest, NothingThrownInAConnectionEndsTheProcess) {
  server_.thrower = [] { throw 42; };
  EXPECT_EQ(Exchange(port_, Get("GET /Fail")).status, 500);
  // A request the HTTP layer cannot read is answered and logged as its failure.
  const THttpReply bad = Exchange(port_, "GET /Ping HTTP/1.1\r\nBad Header\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(server_.Logged("HTTP Exception: [beast.http]", ltError));
  EXPECT_EQ(Exchange(port_, Get("GET /Ping")).status, 200);
}

TEST(RestServerListenerTest, ConnectionsBeyondTheCapWaitInTheListenQueue) {
  TRestServerLimits limits;
  limits.max_connections = 2;
  TTestServer server(limits);
  server.Start();
  const auto port = server.BoundPort();
  std::vector<std::future<int>> clients;
  // 24 concurrent clients against a cap of 2: all must get 200, so extra connections wait instead
  // of being refused.
  for (int i = 0; i < 24; ++i)
    clients.push_back(std::async(std::launch::async,
                                 [port] { return Exchange(port, Get("GET /Ping?i=1")).status; }));
  for (auto& c : clients) EXPECT_EQ(c.get(), 200);
}

TEST(RestServerListenerTest, SilentAndStalledPeersCannotHoldTheOnlyConnectionThread) {
  TRestServerLimits limits;
  limits.max_connections = 1;
  limits.io_timeout_ms = 50;
  TTestServer server(limits);
  server.Start();
  // With one connection slot and a 50 ms I/O timeout, both idle peers must be dropped before the
  // third client can be served.
  const int silent = Connect(server.BoundPort());   // never sends a byte
  const int stalled = Connect(server.BoundPort());  // stops halfway through its header
  SendAll(stalled, "GET /Ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_EQ(Exchange(server.BoundPort(), Get("GET /Ping")).status, 200);
  // An empty read means the server closed the stalled peer without sending any answer.
  EXPECT_EQ(ReadUntil(stalled, {}), "");  // closed without an answer
  EXPECT_TRUE(server.Logged("HTTP Exception: [", ltError));
  ::close(stalled);
  ::close(silent);
}

TEST(RestServerListenerTest, StopLetsRunningRequestsFinish) {
  TTestServer server;
  server.Start();
  const auto port = server.BoundPort();
  EXPECT_TRUE(server.Logged("[TBaseRestServer.Start] FServer prepared", ltGeneral));
  auto client =
      std::async(std::launch::async, [port] { return Exchange(port, Get("GET /Block")); });
  // Stop begins only after Block has entered, so a request is surely in flight.
  server.entered.get_future().wait();
  auto stop = std::async(std::launch::async, [&] { return server.Stop(); });
  // Once the listener is closed the running request may finish.
  for (;;) {
    const int fd = Connect(port);
    if (fd < 0) break;
    ::close(fd);
    std::this_thread::yield();
  }
  server.release.set_value();
  EXPECT_TRUE(stop.get());
  EXPECT_EQ(client.get().status, 200);
  EXPECT_FALSE(server.Started());
  server.Destroy();
  EXPECT_TRUE(server.Logged("TBaseRestServer.Destroy", ltGeneral));
}

TEST(RestServerListenerTest, StopCutsARequestThatOutlivesTheGrace) {
  TRestServerLimits limits;
  // With no grace, Stop closes the connection while Block is still waiting.
  limits.stop_grace_ms = 0;
  TTestServer server(limits);
  server.Start();
  const auto port = server.BoundPort();
  auto client =
      std::async(std::launch::async, [port] { return Exchange(port, Get("GET /Block")); });
  server.entered.get_future().wait();
  auto stop = std::async(std::launch::async, [&] { return server.Stop(); });
  const THttpReply cut = client.get();  // the connection is closed under the endpoint
  // Status 0 means the connection closed with no parseable reply.
  EXPECT_EQ(cut.status, 0);
  // Releases the endpoint thread left waiting in Block.
  server.release.set_value();
  EXPECT_TRUE(stop.get());
}

TEST(RestServerListenerTest, BindFailureThrows) {
  TTestServer first;
  first.Start();
  struct TSamePort : TTestServer {
    // This constructor runs after TTestServer's, so the port set here replaces its 0 and the bind
    // to a port already in use fails.
    explicit TSamePort(std::uint16_t port) { FHTTPPort = port; }
  } second(first.BoundPort());
  EXPECT_THROW(second.Start(), std::system_error);
  EXPECT_FALSE(second.Started());
}

}  // namespace
}  // namespace korvane
