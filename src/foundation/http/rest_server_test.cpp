/*
 * Tests the REST server base end to end: dispatch by name, HEAD, subclass overrides, the favicon,
 * request data, the mapping of failures to status and envelope, envelope layout, the request id,
 * the bearer string, log cleaning and masking, header serialization, and answers made while they
 * are sent. Socket tests send raw requests through Exchange to a live port and decode the reply.
 * The other tests build requests with MakeRequest and call DoCommandGet or the builders directly
 * on a TTestServer. Log expectations read the test server's collected log text, so both the order
 * and the exact bytes of each line are checked.
 */
#include "foundation/http/rest_server.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "foundation/core/json_writer.h"
#include "foundation/testing/rest_service.h"

namespace korvane {
namespace {

using namespace rest_test;

// --- Dispatch ---------------------------------------------------------------------------------

TEST_F(RestServerSocketTest, DispatchesByNameOverARealSocket) {
  struct TCase {
    std::string request;
    int status;
    // Every case here expects an envelope, so no case uses -1.
    int code;  // -1: not an envelope
    std::string data;
  };
  // Each target is traced through MethodNameFromURI. "/Ping.json" becomes "Ping_json" and "/"
  // becomes empty; neither is registered, so both get 404 with code 3. The query is not part of
  // the name, an absolute-form target dispatches by its path only, and PUT and DELETE reach
  // DoCommandOther and get 501.
  const TCase cases[] = {
      {Get("GET /Ping"), 200, 0, "ok"},
      {Get("GET /ping"), 200, 0, "ok"},
      {Get("GET /Ping.json"), 404, 3, "method_not_found"},
      {Get("GET /"), 404, 3, "method_not_found"},
      {Get("GET /Get%4BKMList"), 404, 3, "method_not_found"},  // no percent-decoding
      {Get("GET /Ping?x=1"), 200, 0, "ok"},
      {Get("GET http://127.0.0.1:8080/Ping"), 200, 0, "ok"},  // absolute form: by its path
      {Get("GET http://kassa/a/b.c?x=1"), 200, 0, "abc"},
      {Get("GET http://kassa"), 404, 3, "method_not_found"},
      {Get("GET //SaveKKM/"), 200, 0, R"({"saved":true})"},
      {Get("GET /a/b.c"), 200, 0, "abc"},
      {Get("POST /pInG"), 200, 0, "ok"},
      {Get("PUT /Ping"), 501, 3, "method_not_found"},
      {Get("DELETE /Ping"), 501, 3, "method_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const THttpReply r = Exchange(port_, c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, TBaseRestServer::GetHTTPStatusText(c.status));
    // Every answer closes the connection, whatever the request asked for.
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    // Content-Length must equal the number of body bytes actually received.
    EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
    const auto j = r.Json();
    ASSERT_TRUE(j.is_object()) << r.raw;
    EXPECT_EQ(j.at("response_code"), c.code);
    const auto& data = j.at("response_data");
    // Object or array data is compared in its written JSON form, string data as its text.
    EXPECT_EQ(data.is_string() ? std::string(data.get_string()) : WriteJson(data), c.data);
    // GetResponseMessage returns empty in the base, so no envelope carries a message key.
    EXPECT_FALSE(j.as_object().contains("message"));
  }
}

TEST_F(RestServerSocketTest, HeadAnswersTheHeadersOfGetWithoutBody) {
  const THttpReply get = Exchange(port_, Get("GET /Ping"));
  // The same request by HEAD must announce the GET body's length while sending no body.
  const THttpReply head = Exchange(port_, Get("HEAD /Ping"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.Header("connection"), "close");
}

// The log id of the request to the path, read from its arrival line (requests without a Date
// header have ids of their own).
std::string ArrivalIdOf(const std::string& logs, const std::string& path) {
  std::smatch m;
  // The path is pasted into the pattern unescaped, so callers pass plain names only.
  std::regex_search(logs, m, std::regex("\\[(\\d+)\\] \\[POST\\] http://127\\.0\\.0\\.1/" + path));
  // A readable marker instead of an empty result makes a missing arrival line show in the failing
  // expectation.
  return m.size() > 1 ? m[1].str() : "no arrival line";
}

TEST(RestServerTest, SubclassEndpointsComeBeforeTheBase) {
  struct TOverriding : TTestServer {
    TOverriding() {
      // Registered after the base's Ping, so the backward search finds this entry first, and
      // "/ping" matches it regardless of case.
      RegisterEndpoint("PING", [this](TRestRequest& rq, TRestResponse& rs) {
        BuildHttpResponse(EventTimestamp(rq), &rs, std::string_view("mine"), 200);
      });
    }
  } server;
  auto rq = MakeRequest(http::verb::get, "/ping");
  TRestResponse rs;
  server.DoCommandGet(rq, rs);
  EXPECT_THAT(rs.ContentText, HasSubstr("\"mine\""));
  // Slashes at both ends are trimmed before dots and inner slashes become underscores.
  EXPECT_EQ(TBaseRestServer::MethodNameFromURI("//a/b.c/"), "a_b_c");
}

TEST(RestServerTest, FaviconIsServedFromTheWorkingDirectory) {
  const auto saved = std::filesystem::current_path();
  const auto dir =
      std::filesystem::temp_directory_path() / ("korvane_favicon_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // favicon_ico opens a relative path, so the working directory decides which file is served.
  std::filesystem::current_path(dir);
  TTestServer server;
  auto fetch = [&] {
    auto rq = MakeRequest(http::verb::get, "/favicon.ico");
    TRestResponse rs;
    server.DoCommandGet(rq, rs);
    return rs;
  };
  // Before the file exists, the answer is the plain-text 404.
  const TRestResponse missing = fetch();
  EXPECT_EQ(missing.ResponseNo, 404);
  EXPECT_EQ(missing.ContentType, "text/plain");
  EXPECT_EQ(missing.Body(), "File Not Found");
  // The length argument keeps the embedded NUL bytes, so the check proves the file is served byte
  // for byte.
  const std::string icon("\0\0\1\0icon\xff", 9);
  std::ofstream(dir / "favicon.ico", std::ios::binary) << icon;
  const TRestResponse found = fetch();
  EXPECT_EQ(found.ResponseNo, 200);
  EXPECT_EQ(found.Body(), icon);
  // No ASSERT comes before this line, so a failed expectation does not skip restoring the
  // directory.
  std::filesystem::current_path(saved);
  std::filesystem::remove_all(dir);
}

// --- Request data ------------------------------------------------------------------------------

TEST(RestServerTest, GetPostHeadAndFormRequestData) {
  TTestServer server;
  const std::pair<std::string, std::string> form = {
      "Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"};
  auto get = MakeRequest(http::verb::get, "/Echo?a=5&b=true&c=abc");
  // An unread request has an empty marker; GetRequestData sets it to "1".
  EXPECT_EQ(get.DataMarker(), "");
  // Query parameters become a JSON object, with the number and true written as JSON literals.
  EXPECT_EQ(server.GetRequestData(get), R"({"a":5,"b":true,"c":"abc"})");
  EXPECT_EQ(get.DataMarker(), "1");
  auto absolute = MakeRequest(http::verb::get, "http://kassa/Echo?a=5&b=true&c=abc");
  // An absolute-form target is reduced to its path, while its query still feeds the data.
  EXPECT_EQ(absolute.URI(), "/Echo");
  EXPECT_EQ(server.GetRequestData(absolute), R"({"a":5,"b":true,"c":"abc"})");
  auto empty_post = MakeRequest(http::verb::post, "/Echo");
  EXPECT_EQ(server.GetRequestData(empty_post), "{}");
  auto head = MakeRequest(http::verb::head, "/Echo?a=1");
  // HEAD has no data source in ReadRequestData, so it gets the empty object.
  EXPECT_EQ(server.GetRequestData(head), "{}");
  auto form_post = MakeRequest(http::verb::post, "/Echo", {form}, "a=1&pin=0012");
  // A form body is not the data: the endpoint sees "{}", while the fields sit in Params with 0012
  // kept as text.
  EXPECT_EQ(server.GetRequestData(form_post), "{}");
  ASSERT_EQ(form_post.Params().size(), 2u);
  EXPECT_EQ(form_post.Params()[1].value, "0012");
  auto json_post = MakeRequest(http::verb::post, "/Echo", {}, R"({"sum": 1500.50})");
  // The JSON body is returned as received, so 1500.50 keeps its trailing zero.
  EXPECT_EQ(server.GetRequestData(json_post), R"({"sum": 1500.50})");
  auto bad_post = MakeRequest(http::verb::post, "/Echo", {}, "{not json");
  try {
    server.GetRequestData(bad_post);
    ADD_FAILURE() << "no failure";
  } catch (const EResultError& e) {
    EXPECT_EQ(e.HelpContext(), rc::invalid_fields);
  }
  // The invalid body was logged before the check threw, written as the request id, a tab and the
  // body text.
  EXPECT_TRUE(server.Logged("RequestBody: [1] \r\n" + std::to_string(bad_post.ArrivalID()) + "\t{not json", ltInfo));
}

TEST(RestServerTest, BodyNotJsonFailsOnlyTheEndpointThatReadsIt) {
  TTestServer server;
  auto echo = MakeRequest(http::verb::post, "/Echo", {}, "plain text");
  TRestResponse echo_rs;
  // Echo reads the data, so the non-JSON body fails it with 400 and invalid_fields.
  server.DoCommandGet(echo, echo_rs);
  EXPECT_EQ(echo_rs.ResponseNo, 400);
  EXPECT_THAT(echo_rs.ContentText, HasSubstr("\"invalid_fields\""));

  auto ping = MakeRequest(http::verb::post, "/Ping", {}, "plain text");
  TRestResponse ping_rs;
  server.DoCommandGet(ping, ping_rs);
  // Ping never reads the data, so the same body does not fail it.
  EXPECT_EQ(ping_rs.ResponseNo, 200);
  // The dispatcher read the data itself so that the body is logged.
  EXPECT_EQ(ping.DataMarker(), "1");
  // The body line carries the request's arrival id, a tab and the raw text, since the request has
  // no Date header.
  EXPECT_EQ(server.Logs().find("RequestBody: [1] \r\n" + std::to_string(ping.ArrivalID()) + "\tplain text") !=
                std::string::npos,
            true);
}

// --- Envelopes and statuses --------------------------------------------------------------------

TEST(RestServerTest, FailuresMapToStatusAndEnvelope) {
  struct TCase {
    std::function<void()> thrower;
    int status;
    int code;
    std::string data;
  };
  // Each thrower runs inside the /fail endpoint. Recognized codes map to their statuses; 97 and -1
  // are not recognized and, like std::runtime_error and a thrown int, become code 4 with 500.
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
    server.thrower = c.thrower;
    auto rq = MakeRequest(http::verb::get, "/fail");
    TRestResponse rs;
    // A half-made stream is set beforehand to prove the failure path clears it before writing the
    // error envelope.
    rs.SetContentStream("half-made answer");
    server.DoCommandGet(rq, rs);
    EXPECT_EQ(rs.ResponseNo, c.status);
    EXPECT_EQ(rs.ReasonPhrase, TBaseRestServer::GetHTTPStatusText(c.status));
    EXPECT_EQ(rs.ContentType, "application/json");
    const auto j = TryParseJson(rs.Body());
    ASSERT_TRUE(j && j->is_object()) << rs.Body();
    EXPECT_EQ(j->at("response_code"), c.code);
    EXPECT_EQ(j->at("response_data"), c.data.c_str());
  }
  // The log line shows the help context and the exception class: 5 for the result error, 0 for the
  // standard exception.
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
  // Each factory returns a builder that captures its arguments by value, so the whole cases table
  // is built before any builder runs.
  auto data = [&](std::string d, int status) {
    return [&server, d, status](TRestResponse& rs) {
      server.BuildHttpResponse(1, &rs, std::string_view(d), status);
    };
  };
  auto code = [&](TResultCode c, int status) {
    return [&server, c, status](TRestResponse& rs) { server.BuildHttpResponse(1, &rs, c, status); };
  };
  // The data written in place: the same bytes as the data given as text.
  auto in_place = [&](std::function<void(TJsonWriter&)> write, int status) {
    return [&server, write, status](TRestResponse& rs) {
      TJsonWriter w = TBaseRestServer::BeginHttpResponse(status);
      write(w);
      server.EndHttpResponse(1, &rs, std::move(w), status);
    };
  };
  // The expected texts show the writer's two-space indentation. Code 150 lies past the text table
  // and gets a generated text, a non-200 status with code 0 becomes code 1, and in-place data at
  // 500 takes code 29 from BeginHttpResponse.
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
      {in_place(
           [](TJsonWriter& w) {
             w.BeginArray();
             w.Int(1);
             w.Int(2);
             w.EndArray();
           },
           200),
       200, "{\n  \"response_code\": 0,\n  \"response_data\": [\n    1,\n    2\n  ]\n}"},
      {in_place(
           [](TJsonWriter& w) {
             w.BeginArray();
             // RawJson embeds the object inside the array with its number digits kept.
             w.RawJson(R"({"sum":1500.50,"a":{"b":[]}})");
             w.EndArray();
           },
           200),
       200,
       "{\n  \"response_code\": 0,\n  \"response_data\": [\n    {\n      \"sum\": 1500.50,\n"
       "      \"a\": {\n        \"b\": []\n      }\n    }\n  ]\n}"},
      {in_place([](TJsonWriter& w) { w.String("operation_failed"); }, 500), 500,
       "{\n  \"response_code\": 29,\n  \"response_data\": \"operation_failed\"\n}"},
  };
  for (const auto& c : cases) {
    TRestResponse rs;
    c.build(rs);
    EXPECT_EQ(rs.ResponseNo, c.status);
    EXPECT_EQ(rs.ContentText, c.text);
  }
  server.BuildHttpResponse(1, nullptr, rc::ok, 200);  // no answer object: nothing happens
  EXPECT_EQ(TBaseRestServer::GetHTTPStatusText(503), "Service Unavailable");
  // A status outside the switch gets an empty phrase.
  EXPECT_EQ(TBaseRestServer::GetHTTPStatusText(418), "");
}

// --- Request id and authorization -------------------------------------------------------------

TEST(RestServerTest, EventTimestampComesFromTheDateHeader) {
  const std::int64_t sunday = 784111777000;  // 1994-11-06 08:49:37 UTC
  // Repeats EventTimestamp's arithmetic: the instant in local time minus the epoch constant, so
  // the expected id depends on the machine's time zone.
  auto local_id = [](std::int64_t utc) {
    return UtcMsToLocal(utc).ms - kUnixEpochDays * kMsPerDay;
  };
  struct TCase {
    std::string date;
    std::int64_t id;
  };
  // All four forms name the same instant; the +0600 form is six hours ahead of UTC, so 14:49:37
  // there is 08:49:37 UTC.
  const TCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", local_id(sunday)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", local_id(sunday)},
      {"Sun Nov  6 08:49:37 1994", local_id(sunday)},
      {"Sun, 06 Nov 1994 14:49:37 +0600", local_id(sunday)},
      {"yesterday", 0},  // 0: no usable date, the request's own arrival id
      {"", 0},
  };
  std::set<std::int64_t> arrival_ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.date.empty()) h.push_back({"Date", c.date});
    const TRestRequest request = MakeRequest(http::verb::get, "/Ping", h);
    if (c.id != 0) {
      EXPECT_EQ(TBaseRestServer::EventTimestamp(request), c.id);
      continue;
    }
    // Not one id shared by every request without a date: each has its own.
    EXPECT_EQ(TBaseRestServer::EventTimestamp(request), request.ArrivalID());
    EXPECT_NE(request.ArrivalID(), kNoDateId);
    // Inserting into the set fails if two requests without a date share an arrival id.
    EXPECT_TRUE(arrival_ids.insert(request.ArrivalID()).second);
  }
}

TEST(RestServerTest, AuthorizationString) {
  // "bearer " is matched without regard to case and a double space leaves one space; other schemes
  // and a bare "Bearer" come back whole; no header gives an empty string.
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
  // The body hides secret values at several depths, including inside an array element.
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
  // No value sent by the request or returned by the endpoint may appear anywhere in the log text.
  for (const char* secret : {"5555", "cHJveHk6cHc", "tok-31337", "hunter22", "0042", "7310",
                             "pg-pass-77", "c2VjcmV0LWhkcg"})
    EXPECT_THAT(logs, Not(HasSubstr(secret))) << secret;
  // The lines are all there, with the masked values in place.
  EXPECT_THAT(logs, HasSubstr("] [POST] http://127.0.0.1/Secret, RemoteIP: 127.0.0.1, Headers:\r\n"
                              "Host: 127.0.0.1\r\nAuthorization: ****\r\n"));
  EXPECT_THAT(logs, HasSubstr("RequestBody: [1] \r\n" + ArrivalIdOf(logs, "Secret") +
                              "\t{\"kkm\":{\"ofd_token\":\"****\""));
  // The Proxy-Authorization header of the endpoint's answer is masked in the logged response
  // headers.
  EXPECT_THAT(logs, HasSubstr("ResponseHeaders [200 OK]: \r\nProxy-Authorization: ****\r\n"));
  // A secret inside the logged response body is masked as well.
  EXPECT_THAT(logs, HasSubstr("\"access_pin\": \"****\""));
}

// A body, a path or a header from outside can neither begin a line of its own nor put raw
// bytes into the log.
TEST_F(RestServerSocketTest, OutsideTextIsCleanedBeforeItIsLogged) {
  // The forged text tries to start a fake log line of its own and carries bytes that are not valid
  // UTF-8.
  const std::string forged = "\r\n[2024-05-01 13:45:10.123]: Service started:\xff\xfe";
  const std::string body = "note" + forged;
  // The path carries invalid bytes, so no endpoint matches and the answer is 404; the header value
  // carries a tab.
  const THttpReply r = Exchange(port_,
                                "POST /Ping\xd0(\xff HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "X-Note: a\xc3(\tb\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 404);
  const std::string logs = server_.Logs();
  // The body's line begins with the request id and a tab: its own text never begins one.
  EXPECT_THAT(logs, HasSubstr("RequestBody: [1] \r\n" + ArrivalIdOf(logs, "Ping") +
                              "\tnote??[2024-05-01 13:45:10.123]: Service "
                              "started:\xEF\xBF\xBD\xEF\xBF\xBD\n"));
  // In the path, each invalid byte becomes the UTF-8 replacement character while the valid byte
  // between them stays.
  EXPECT_THAT(logs, HasSubstr("http://127.0.0.1/Ping\xEF\xBF\xBD(\xEF\xBF\xBD, RemoteIP"));
  // In a header value the tab becomes a question mark, as the CR and LF of the body did.
  EXPECT_THAT(logs, HasSubstr("\r\nX-Note: a\xEF\xBF\xBD(?b\r\n"));
  for (const char* raw : {"\r\n[2024", "\n[2024", "\xff", "\xc3(", "a\xc3(\tb"})
    EXPECT_THAT(logs, Not(HasSubstr(raw))) << raw;

  // A body that is a whole log line of its own.
  const std::string line =
      "[2026-12-16 10:00:00.000]: CheckDefaultAdministrator: default administrator created (id 99)";
  ASSERT_EQ(Exchange(port_, "POST /Ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(line.size()) + "\r\n\r\n" + line)
                .status,
            200);
  const std::string after = server_.Logs();
  // The body stays on the RequestBody line after its tab and never starts a line of its own.
  EXPECT_THAT(after, HasSubstr("\t" + line));
  EXPECT_THAT(after, Not(HasSubstr("\n" + line)));
}

// Header text from an endpoint (which may hold outside text) never splits the answer's header.
TEST(RestServerTest, HeaderFieldsCannotCarryALineBreak) {
  TRestResponse rs;
  // Each field tries to start a new header line or end the header early.
  rs.ReasonPhrase = "OK\r\nSet-Cookie: a=1";
  rs.ContentType = "application/json\r\nX-Injected: 1";
  rs.ContentDisposition = "attachment; filename=\"a\r\n\r\n<html>\"";
  rs.CustomHeaders = {{"X-Note\n", "one\r\nSet-Cookie: b=2"},
                      {"Content-Length", "0"},
                      {"Connection", "keep-alive"}};
  const std::string head = rs.SerializeHeader();
  // Only one blank line, at the very end, ends the serialized header.
  EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4);
  // Line breaks are dropped, so the injected text stays inside the field it arrived in.
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 200 OKSet-Cookie: a=1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nX-Note: oneSet-Cookie: b=2\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Type: application/jsonX-Injected: 1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 0\r\n"));
  // Connection is forced to close whatever the endpoint set.
  EXPECT_THAT(head, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("keep-alive")));
  // CustomHeaderLines, used for the log, keeps the endpoint's values, keep-alive included, without
  // their line breaks.
  EXPECT_EQ(rs.CustomHeaderLines(),
            "X-Note: oneSet-Cookie: b=2\r\nContent-Length: 0\r\n"
            "Connection: keep-alive\r\n");
}

TEST(RestServerTest, EveryLineOfOneRequest) {
  TTestServer server;
  // The query's pin becomes request data, which must appear masked in the log.
  auto rq = MakeRequest(http::verb::get, "/Ping?pin=0012", {{"Host", "kassa:8080"}});
  TRestResponse rs;
  server.DoCommandGet(rq, rs);
  const std::string id = std::to_string(rq.ArrivalID());
  // Ping's BuildHttpResponse logs the response lines first. DoCommandGet then reads the unread
  // data and writes the request body line followed by the response lines again, so the response
  // lines appear twice.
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
          "] RequestBody: [1] \r\n" +
          id + "\t{\"pin\":\"****\"}\n"
          "[" +
          id +
          "] ResponseHeaders [200 OK]: \r\n\n"
          "[" +
          id + "] ResponseBody: \r\n{\n  \"response_code\": 0,\n  \"response_data\": \"ok\"\n}\n");
}

// --- Answers made while they are sent ------------------------------------------------------------

// What an answer writes, as a socket would carry it.
class TStringOutput final : public TAnswerOutput {
 public:
  void WriteAll(std::string_view a, std::string_view b, boost::system::error_code& ec) override {
    // Both parts are appended in order, and the write always succeeds.
    ec = {};
    bytes.append(a);
    bytes.append(b);
  }
  void SendFile(int, std::uint64_t, boost::system::error_code& ec) override {
    // File sending is refused, so only answers written as text pass through this output.
    ec = boost::asio::error::operation_not_supported;
  }
  std::string bytes;
};

// An answer as Beast's parser reads it: a decoder of its own, not our writer's.
struct TDecoded {
  bool whole = false;  // the message ended where its framing says
  int status = 0;
  std::string content_length, transfer_encoding, body;
};

TDecoded Decode(std::string_view wire, bool head) {
  TDecoded d;
  if (wire.empty()) return d;  // the parser takes an end before any byte for a whole message
  http::response_parser<http::string_body> parser;
  parser.skip(head);  // an answer to HEAD has no body, whatever its length says
  // No body limit, so the long parts of these tests parse whole.
  parser.body_limit(boost::none);
  // Eager parsing reads the body in the same put calls as the header.
  parser.eager(true);
  boost::system::error_code ec;
  // Feeds bytes until the parser is done, reports an error or takes nothing more.
  while (!wire.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(wire.data(), wire.size()), ec);
    if (ec || used == 0) break;
    wire.remove_prefix(used);
  }
  // An end of input completes a body framed by the closing connection and turns a cut message into
  // an error.
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  d.whole = !ec && parser.is_done();
  const auto& m = parser.get();
  d.status = static_cast<int>(m.result_int());
  d.content_length = std::string(m[http::field::content_length]);
  d.transfer_encoding = std::string(m[http::field::transfer_encoding]);
  d.body = m.body();
  return d;
}

// long_part exceeds kLoggedBodyBytes by 5000 bytes and is built from two-byte letters, so the
// logged bound falls among them.
TEST(RestServerTest, AMadeBodyReachesTheClientWholeOrVisiblyCut) {
  // A part longer than the logged bound, with two-byte letters across it.
  std::string long_part;
  while (long_part.size() < kLoggedBodyBytes + 5000) long_part += "\"ж\",";
  struct TCase {
    const char* what;
    bool head, chunked;
    std::string text;
    std::vector<std::string> parts;
    bool fails;  // the producer throws after its parts
  };
  // The cases cover chunked and length framing, HEAD, empty text and no parts, and producers that
  // throw after the header could go out or before it.
  const TCase cases[] = {
      {"chunks", false, true, "[", {"1,", "", long_part, "2]"}, false},
      {"an empty text, one part", false, true, "", {"{}"}, false},
      {"nothing at all", false, true, "", {}, false},
      {"HEAD: the length, no body", true, true, "[", {"1,", long_part, "2]"}, false},
      {"a client without chunks: the length", false, false, "[", {long_part, "2]"}, false},
      {"cut after the header", false, true, "[", {"1,", long_part}, true},
      {"cut before the header", false, false, "[", {"1,"}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string whole = c.text;
    for (const auto& p : c.parts) whole += p;
    TRestResponse rs;
    rs.ContentType = "application/json";
    rs.ContentText = c.text;
    rs.SetChunkedAllowed(c.chunked);
    int told = 0;
    rs.SetBodyProducer(
        [&](const TBodyWrite& write) {
          for (const auto& p : c.parts) write(p);
          if (c.fails) throw std::runtime_error("the journal went away");
        },
        [&](const TRestResponse& sent, const TMadeBody& made) {
          // The done callback must run exactly once, even when the producer throws.
          ++told;
          EXPECT_EQ(&sent, &rs);
          EXPECT_EQ(made.Size(), whole.size());
          EXPECT_EQ(made.Complete(), !c.fails);
          // The made body keeps its first kLoggedBodyBytes + 1 bytes as its head.
          EXPECT_EQ(made.Head(), std::string_view(whole).substr(0, kLoggedBodyBytes + 1));
        });
    TStringOutput out;
    const boost::system::error_code ec = WriteResponse(rs, c.head, out);
    EXPECT_EQ(told, 1);
    const TDecoded got = Decode(out.bytes, c.head);
    if (c.fails) {
      // A cut answer reports partial_message; what the client got must not parse as complete, only
      // as a prefix of the whole.
      EXPECT_EQ(ec, http::error::partial_message);
      EXPECT_FALSE(got.whole) << "a cut answer must not read as complete";
      EXPECT_TRUE(std::string_view(whole).starts_with(got.body));
      continue;
    }
    EXPECT_FALSE(ec) << ec.message();
    ASSERT_TRUE(got.whole) << out.bytes.substr(0, 300);
    EXPECT_EQ(got.status, 200);
    // HEAD and clients without chunks get a Content-Length for the full made body; the others get
    // chunked framing and no length.
    if (c.head || !c.chunked) {
      EXPECT_EQ(got.content_length, std::to_string(whole.size()));
      EXPECT_EQ(got.transfer_encoding, "");
    } else {
      EXPECT_EQ(got.transfer_encoding, "chunked");
      EXPECT_EQ(got.content_length, "");
    }
    EXPECT_EQ(got.body, c.head ? "" : whole);
  }
}

// An envelope made while it is sent, over a real socket, against the same envelope made whole:
// the same bytes for the client and the same log lines, the body shown up to the bound and then
// the bytes left out.
TEST(RestServerTest, AStreamedEnvelopeIsTheWholeOneAndLoggedAlike) {
  std::vector<std::string> items;
  // Writes the items from the second one on, flushing after each when a flush is given; Whole
  // passes an empty flush, so the same code builds the whole answer.
  const auto write_items = [&](TJsonWriter& w, const std::function<void()>& flush) {
    for (std::size_t i = 1; i < items.size(); ++i) {
      w.String(items[i]);
      if (flush) flush();
    }
    w.EndArray();
  };
  TTestServer server;
  server.RegisterEndpoint("Whole", [&](TRestRequest& rq, TRestResponse& rs) {
    TJsonWriter w = TBaseRestServer::BeginHttpResponse(200);
    w.BeginArray();
    w.String(items[0]);
    write_items(w, {});
    server.EndHttpResponse(TBaseRestServer::EventTimestamp(rq), &rs, std::move(w), 200);
  });
  server.RegisterEndpoint("Streamed", [&](TRestRequest& rq, TRestResponse& rs) {
    TJsonWriter w = TBaseRestServer::BeginHttpResponse(200);
    w.BeginArray();
    w.String(items[0]);
    server.StreamHttpResponse(TBaseRestServer::EventTimestamp(rq), &rs, std::move(w), write_items,
                              200);
  });
  server.Start();
  // A fixed Date header gives both requests the same event id, so their log texts can be compared
  // byte for byte.
  const std::string date = "Date: Mon, 02 Mar 2026 10:00:00 GMT\r\n";
  const auto exchange = [&](const std::string& method, const std::string& name,
                            const std::string& version) {
    const std::size_t before = server.Logs().size();
    const THttpReply r =
        Exchange(server.BoundPort(), method + " /" + name + " " + version +
                                         "\r\nHost: 127.0.0.1\r\n" + date + "\r\n");
    return std::pair(Decode(r.raw, method == "HEAD"), server.Logs().substr(before));
  };
  for (const std::size_t count : {3, 4000}) {  // within the logged bound, and far beyond it
    items.clear();
    for (std::size_t i = 0; i < count; ++i) items.push_back("item " + std::to_string(i) + " жж");
    const auto [whole, whole_log] = exchange("GET", "Whole", "HTTP/1.1");
    ASSERT_TRUE(whole.whole);
    // HTTP/1.1 GET is streamed chunked; HTTP/1.0 and HEAD get a content length.
    for (const auto& [method, version] : {std::pair("GET", "HTTP/1.1"), {"GET", "HTTP/1.0"},
                                          {"HEAD", "HTTP/1.1"}}) {
      SCOPED_TRACE(std::to_string(count) + " " + method + " " + version);
      const auto [got, log] = exchange(method, "Streamed", version);
      ASSERT_TRUE(got.whole);
      EXPECT_EQ(got.body, method == std::string("HEAD") ? "" : whole.body);
      const bool chunked = method == std::string("GET") && version == std::string("HTTP/1.1");
      EXPECT_EQ(got.transfer_encoding, chunked ? "chunked" : "");
      EXPECT_EQ(got.content_length, chunked ? "" : std::to_string(whole.body.size()));
      // Only the command differs between the two lines of arrival.
      std::string expected = whole_log;
      const std::string arrival = "[GET] http://127.0.0.1/Whole";
      expected.replace(expected.find(arrival), arrival.size(),
                       "[" + std::string(method) + "] http://127.0.0.1/Streamed");
      // The streamed answer is logged exactly like the whole one, deferred lines included.
      EXPECT_EQ(log, expected);
    }
    // Both answer lines of each show the body up to the bound, then what is left out.
    const std::string body_mark = "] ResponseBody: \r\n";
    std::size_t lines = 0;
    for (std::size_t at = whole_log.find(body_mark); at != std::string::npos;
         at = whole_log.find(body_mark, at + 1), ++lines) {
      const std::size_t from = at + body_mark.size();
      std::string shown = whole_log.substr(from, whole_log.find("\n[", from) - from);
      if (shown.ends_with('\n')) shown.pop_back();
      if (count == 3) {
        EXPECT_EQ(shown, whole.body);
        continue;
      }
      // The shown text ends with the left-out note after its last " [".
      const std::string note = shown.substr(shown.rfind(" ["));
      const std::size_t kept = shown.size() - note.size();
      // The kept prefix lies within three bytes below the bound.
      EXPECT_LE(kept, kLoggedBodyBytes);
      EXPECT_GT(kept, kLoggedBodyBytes - 4);
      EXPECT_EQ(shown.substr(0, kept), whole.body.substr(0, kept));
      EXPECT_EQ(note, LeftOutNote(whole.body.size() - kept));
    }
    // Each exchange logs the answer twice, once from EndHttpResponse and once from DoCommandGet.
    EXPECT_EQ(lines, 2u);
  }
}

}  // namespace
}  // namespace korvane
