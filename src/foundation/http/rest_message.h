// The request and the answer of the HTTP layer as the endpoints see them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "foundation/core/datetime.h"
#include "foundation/http/request_data.h"

namespace korvane {

class TTrustedProxies;

enum THttpCommandType : std::uint8_t { hcUnknown, hcHEAD, hcGET, hcPOST };

// What an endpoint sees of a request.
class TRestRequest {
 public:
  using TBeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

  // has_body: a body arrived (Content-Length above 0 or chunked data). A form POST's body is
  // decoded into Params and then counts as absent.
  TRestRequest(TBeastRequest request, std::string remote_ip, bool has_body);
  TRestRequest(TBeastRequest request, std::string remote_ip)
      : TRestRequest(std::move(request), std::move(remote_ip), false) {}

  const TBeastRequest& Raw() const { return request_; }
  std::string_view Command() const;
  THttpCommandType CommandType() const { return command_; }
  // The request target's path without its query string, not percent-decoded.
  std::string_view URI() const;
  std::string_view Query() const;
  std::string_view Host() const { return Header("Host"); }
  // The address the request comes from: the connection's peer, or, when BelieveForwardedFor
  // found the peer a trusted proxy, the address that proxy forwarded.
  const std::string& RemoteIP() const { return remote_ip_; }
  // Once, by the listener, before the request is logged or served.
  void BelieveForwardedFor(const TTrustedProxies& proxies);
  // "Name: value" per header, each line ending in CR LF, as they arrived.
  std::string RawHeaders() const;
  // Empty when absent; names compare without regard to case.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The Date header in local time; zero when absent or unreadable.
  TDateTime Date() const { return date_; }
  // Unique in the process: the arrival time in Unix milliseconds, or one more than the previous
  // request's when that is later. The log id of a request without a Date header.
  std::int64_t ArrivalID() const { return arrival_id_; }
  const std::vector<TRestParam>& Params() const { return params_; }
  bool HasPostStream() const { return has_body_; }
  const std::string& PostStream() const { return request_.body(); }
  // Cleared by the dispatcher before the endpoint runs, set to "1" by GetRequestData.
  const std::string& DataMarker() const { return data_marker_; }
  void SetDataMarker(std::string marker) { data_marker_ = std::move(marker); }
  // Request data made from something other than the body (the query, or "{}"), kept with the
  // request; a body is handed out as it is, so that it is held once.
  const std::string& KeepMadeData(std::string data) { return made_data_ = std::move(data); }

 private:
  TBeastRequest request_;
  std::string remote_ip_;
  std::int64_t arrival_id_ = 0;
  std::size_t uri_begin_ = 0;  // where the path starts in the target
  std::size_t uri_size_ = 0;   // the path's length up to "?"
  THttpCommandType command_ = hcUnknown;
  bool has_body_ = false;
  TDateTime date_;
  std::vector<TRestParam> params_;
  std::string data_marker_;
  std::string made_data_;
};

// A file sent as an answer's body straight from the disk, so a large file never sits in memory.
// It holds the open descriptor and the size to send; the descriptor closes with the last owner.
class TContentFile {
 public:
  // Opens `path` for reading; the body is the size the file has now. Throws std::runtime_error.
  explicit TContentFile(const std::string& path);
  TContentFile(const TContentFile&) = delete;
  TContentFile& operator=(const TContentFile&) = delete;
  ~TContentFile();
  int Descriptor() const { return fd_; }
  std::uint64_t Size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct TRestResponse;
class TAnswerOutput;

// What was made of a body that is made while it is sent: its first bytes (kLoggedBodyBytes + 1 of
// them, or all when it is shorter), its length so far and whether it was made and sent whole.
class TMadeBody {
 public:
  TMadeBody(std::string_view head, std::uint64_t size, bool complete)
      : head_(head), size_(size), complete_(complete) {}
  std::string_view Head() const { return head_; }
  std::uint64_t Size() const { return size_; }
  bool Complete() const { return complete_; }
  // The body as its log lines show it (LoggedAnswerText), made once for all of them.
  std::shared_ptr<const std::string> LoggedText() const;

 private:
  std::string_view head_;
  std::uint64_t size_;
  bool complete_;
  mutable std::shared_ptr<const std::string> logged_;
};

// Writes one part of a body that is made while it is sent; throws when the part cannot be sent.
using TBodyWrite = std::function<void(std::string_view part)>;
// Makes the rest of a body after the content text, part by part. Whatever it throws cuts the
// answer: the client can tell, since the body's end never arrives.
using TBodyProducer = std::function<void(const TBodyWrite& write)>;
// Told once such a body is done with, on the sending thread (to log it).
using TBodyDone = std::function<void(const TRestResponse& response, const TMadeBody& body)>;

// What an endpoint fills in. The content stream, when set, is sent instead of the content text;
// a content file, when set, instead of both; a body producer continues the content text.
struct TRestResponse {
  int ResponseNo = 200;
  std::string ReasonPhrase = "OK";  // empty sends the standard one of ResponseNo
  std::string ContentType;
  std::string ContentText;
  std::string ContentLanguage;
  std::string ContentDisposition;
  std::vector<std::pair<std::string, std::string>> CustomHeaders;

  void SetContentStream(std::string bytes) {
    content_stream_ = std::move(bytes);
    has_content_stream_ = true;
  }
  void ClearContentStream() {
    content_stream_.clear();
    has_content_stream_ = false;
  }
  bool HasContentStream() const { return has_content_stream_; }
  void SetContentFile(std::shared_ptr<const TContentFile> file) { content_file_ = std::move(file); }
  const std::shared_ptr<const TContentFile>& ContentFile() const { return content_file_; }
  // The length of what is sent as the body.
  std::uint64_t BodySize() const { return content_file_ ? content_file_->Size() : Body().size(); }
  const std::string& ContentStream() const { return content_stream_; }
  // An answer too long to hold whole: its body is the content text followed by what `rest`
  // writes while the answer is sent, in chunks to an HTTP/1.1 client. `done` is told once it is
  // done with; AddBodyDone adds more to tell after it.
  void SetBodyProducer(TBodyProducer rest, TBodyDone done = {}) {
    producer_ = std::move(rest);
    done_ = std::move(done);
  }
  void AddBodyDone(TBodyDone done);
  void ClearBodyProducer() {
    producer_ = nullptr;
    done_ = nullptr;
  }
  bool HasBodyProducer() const { return static_cast<bool>(producer_); }
  // Whether the client reads chunks (HTTP/1.1 and later). Where it does not, a made body is made
  // whole before it is sent.
  void SetChunkedAllowed(bool allowed) { chunked_allowed_ = allowed; }
  // The custom headers as "Name: value" lines, each ending in CR LF.
  std::string CustomHeaderLines() const;
  const std::string& Body() const { return has_content_stream_ ? content_stream_ : ContentText; }
  // Status line and header fields, "Connection: close" and Content-Length included (for a made
  // body "Transfer-Encoding: chunked" in its place).
  std::string SerializeHeader() const;
  // The content text as its log lines show it (LoggedAnswerText), made once while the text stays
  // the same: an answer is logged twice.
  std::shared_ptr<const std::string> LoggedContentText() const;

 private:
  friend boost::system::error_code WriteResponse(const TRestResponse&, bool, TAnswerOutput&);
  // nullopt: chunked.
  std::string SerializeHeader(std::optional<std::uint64_t> length) const;

  std::string content_stream_;
  bool has_content_stream_ = false;
  std::shared_ptr<const TContentFile> content_file_;
  TBodyProducer producer_;
  TBodyDone done_;
  bool chunked_allowed_ = false;
  mutable std::shared_ptr<const std::string> logged_text_;  // LoggedContentText's last copy
  mutable std::string logged_source_;  // the start of the text it was made from
  mutable std::size_t logged_size_ = 0;
};

// Where an answer is written: a connection's socket, or a test's buffer. Each call sends all it
// is given or sets ec.
class TAnswerOutput {
 public:
  virtual void WriteAll(std::string_view a, std::string_view b, boost::system::error_code& ec) = 0;
  // `size` bytes of an open file from its start.
  virtual void SendFile(int file_fd, std::uint64_t size, boost::system::error_code& ec) = 0;

 protected:
  ~TAnswerOutput() = default;
};

// Sends the answer, the header and (unless head) the body: the one way every answer is written.
// A made body goes in chunks; for HEAD, or a client that reads no chunks, it is made first and
// its length sent. What fails is returned; a body whose making failed returns partial_message,
// after the part already sent and without the body's end.
boost::system::error_code WriteResponse(const TRestResponse& response, bool head,
                                        TAnswerOutput& out);

// The standard reason phrase of a status; empty for one outside 0-999.
std::string_view StandardReason(int status);

}  // namespace korvane
