// The request and the answer of the HTTP layer as the endpoints see them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "foundation/datetime.h"
#include "foundation/request_data.h"

namespace korvane {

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
  const std::string& RemoteIP() const { return remote_ip_; }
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

// What an endpoint fills in. The content stream, when set, is sent instead of the content text;
// a content file, when set, instead of both.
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
  // The custom headers as "Name: value" lines, each ending in CR LF.
  std::string CustomHeaderLines() const;
  const std::string& Body() const { return has_content_stream_ ? content_stream_ : ContentText; }
  // Status line and header fields, "Connection: close" and Content-Length included.
  std::string SerializeHeader() const;
  // The content text as its log lines show it (secrets masked), made once while the text stays
  // the same: an answer is logged twice and may be long.
  std::shared_ptr<const std::string> LoggedContentText() const;

 private:
  std::string content_stream_;
  bool has_content_stream_ = false;
  std::shared_ptr<const TContentFile> content_file_;
  mutable std::shared_ptr<const std::string> logged_text_;  // LoggedContentText's last copy
};

// The standard reason phrase of a status; empty for one outside 0-999.
std::string_view StandardReason(int status);

}  // namespace korvane
