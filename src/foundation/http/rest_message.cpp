/*
 * Builds the endpoint's view of an incoming request and writes a response onto a connection.
 * TRestRequest's constructor parses the target once into a path offset and length, decodes query
 * and form parameters and reads the Date header; the accessors then slice the stored target.
 * TRestResponse serializes its status line and headers, dropping CR, LF and NUL from endpoint
 * text. WriteResponse takes one of three paths: a file sent from its descriptor, a held body
 * written after its header, or a producer's body sent in chunks or gathered whole first. On every
 * producer path the done callback, when set, is called once with a tally of what was made.
 */
#include "foundation/http/rest_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "foundation/core/logger.h"
#include "foundation/core/utils.h"
#include "foundation/http/http_date.h"
#include "foundation/http/trusted_proxies.h"

namespace korvane {

TContentFile::TContentFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing to programs this process later executes.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // The constructor closes the descriptor itself before throwing, because the destructor never
  // runs for an object whose constructor threw.
  if (::fstat(fd_, &st) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot read " + path);
  }
  // The size is fixed here; bytes the file gains later are not sent.
  size_ = static_cast<std::uint64_t>(st.st_size);
}

TContentFile::~TContentFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace http = boost::beast::http;

namespace {

// Example: two requests in millisecond 1000 get 1000 and 1001, and one arriving at 1001 then gets
// 1002. A failed compare_exchange_weak reloads prev, so the retry builds on the newer value.
std::int64_t NextArrivalID() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t prev = last.load();
  std::int64_t id;
  do {
    id = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, id));
  return id;
}

}  // namespace

TRestRequest::TRestRequest(TBeastRequest request, std::string remote_ip, bool has_body)
    : request_(std::move(request)),
      remote_ip_(std::move(remote_ip)),
      arrival_id_(NextArrivalID()),
      has_body_(has_body) {
  switch (request_.method()) {
    case http::verb::head:
      command_ = hcHEAD;
      break;
    case http::verb::get:
      command_ = hcGET;
      break;
    case http::verb::post:
      command_ = hcPOST;
      break;
    default:
      command_ = hcUnknown;
      break;
  }
  const std::string_view target(request_.target().data(), request_.target().size());
  // Origin form "/a/b?q" as a rule; a proxy-style absolute form "http://host/a/b?q" names the same
  // path. Neither is percent-decoded.
  std::string_view rest = target;
  // Only a target not starting with '/' is tried as an absolute URI; if that parse fails, the
  // whole target counts as the path.
  if (!rest.empty() && rest.front() != '/')
    if (const auto url = boost::urls::parse_absolute_uri(rest)) {
      const auto path = url->encoded_path();
      rest = std::string_view(path.data(), target.data() + target.size() - path.data());
    }
  uri_begin_ = static_cast<std::size_t>(rest.data() - target.data());
  // With no '?', find returns npos and the minimum makes the path the whole rest.
  uri_size_ = std::min(rest.find('?'), rest.size());
  if (const std::string_view date = Header("Date"); !date.empty())
    if (const auto utc = ParseHttpDate(date)) date_ = UtcMsToLocal(*utc);
  DecodeParams(Query(), params_);
  if (command_ == hcPOST) {
    std::string_view type = Header("Content-Type");
    // Drops parameters such as "; charset=utf-8" and trailing spaces so the media type compares on
    // its own.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    // The HTTP layer consumes a form body: its fields join the parameters, the body is gone.
    if (EqualsIgnoreCase(type, "application/x-www-form-urlencoded")) {
      // The form body goes into the same params_ after the query's fields; the text stays in
      // request_.body().
      DecodeParams(request_.body(), params_);
      has_body_ = false;
    }
  }
}

void TRestRequest::BelieveForwardedFor(const TTrustedProxies& proxies) {
  remote_ip_ = proxies.BelievedAddress(remote_ip_, *this);
}

std::string_view TRestRequest::Command() const {
  const auto m = request_.method_string();
  return {m.data(), m.size()};
}

std::string_view TRestRequest::URI() const {
  // Relies on uri_begin_ and uri_size_ set once by the constructor.
  return std::string_view(request_.target().data() + uri_begin_, uri_size_);
}

std::string_view TRestRequest::Query() const {
  const std::string_view target(request_.target().data(), request_.target().size());
  const std::size_t end = uri_begin_ + uri_size_;
  // end below the size means a '?' stands at end. Example: "/a?x=1" has end 2 and yields "x=1";
  // "/a?" yields an empty query.
  return end < target.size() ? target.substr(end + 1) : std::string_view{};
}

std::string TRestRequest::RawHeaders() const {
  std::string out;
  out.reserve(128);
  // Fields come in the stored order, and repeated names each get their own line.
  for (const auto& f : request_) {
    out.append(f.name_string().data(), f.name_string().size());
    out += ": ";
    out.append(f.value().data(), f.value().size());
    out += "\r\n";
  }
  return out;
}

std::string_view TRestRequest::Header(std::string_view name) const {
  // Beast's find matches names regardless of case and returns the first field when a name repeats.
  const auto it = request_.find(boost::beast::string_view(name.data(), name.size()));
  if (it == request_.end()) return {};
  return {it->value().data(), it->value().size()};
}

bool TRestRequest::HasHeader(std::string_view name) const {
  return request_.find(boost::beast::string_view(name.data(), name.size())) != request_.end();
}

namespace {

// Header text from endpoints never carries a line break into the answer.
void AppendFieldText(std::string& out, std::string_view text) {
  for (const char c : text)
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
}

}  // namespace

std::string_view StandardReason(int status) {
  // The range check comes before the cast to Beast's status enum.
  if (status < 0 || status > 999) return {};
  const auto r = http::obsolete_reason(static_cast<http::status>(status));
  return {r.data(), r.size()};
}

std::string TRestResponse::CustomHeaderLines() const {
  std::string out;
  // Unlike SerializeHeader, framing names are not left out here.
  for (const auto& [name, value] : CustomHeaders) {
    AppendFieldText(out, name);
    out += ": ";
    AppendFieldText(out, value);
    out += "\r\n";
  }
  return out;
}

std::shared_ptr<const std::string> TRestResponse::LoggedContentText() const {
  // The log shows only the text's start and length: reused while both stay the same.
  const std::string_view head =
      std::string_view(ContentText).substr(0, kLoggedBodyBytes + 1);
  // The cache is reused only when both the length and the first kLoggedBodyBytes + 1 bytes match.
  if (logged_text_ && logged_size_ == ContentText.size() && logged_source_ == head)
    return logged_text_;
  logged_text_ = std::make_shared<const std::string>(LoggedAnswerText(head, ContentText.size()));
  logged_source_.assign(head);
  logged_size_ = ContentText.size();
  return logged_text_;
}

void TRestResponse::AddBodyDone(TBodyDone done) {
  // The first callback is stored as is; each later one is chained so that earlier callbacks run
  // first.
  if (!done_) {
    done_ = std::move(done);
    return;
  }
  done_ = [first = std::move(done_), then = std::move(done)](const TRestResponse& r,
                                                             const TMadeBody& b) {
    first(r, b);
    then(r, b);
  };
}

std::shared_ptr<const std::string> TMadeBody::LoggedText() const {
  // Made on first use and kept in the mutable member, so every log line shares one string.
  if (!logged_) logged_ = std::make_shared<const std::string>(LoggedAnswerText(head_, size_));
  return logged_;
}

std::string TRestResponse::SerializeHeader() const {
  // A producer's body has no known length and gets a chunked header; otherwise the length is the
  // file size or the held body's size.
  return SerializeHeader(producer_ ? std::nullopt : std::optional<std::uint64_t>(BodySize()));
}

std::string TRestResponse::SerializeHeader(std::optional<std::uint64_t> length) const {
  std::string out;
  out.reserve(160 + ContentType.size() + ContentLanguage.size() + ContentDisposition.size());
  char number[24];
  out += "HTTP/1.1 ";
  // A status outside 100-999 is sent as 500; for example ResponseNo 42 goes out as 500.
  const int status = ResponseNo >= 100 && ResponseNo <= 999 ? ResponseNo : 500;
  // 24 bytes hold any int or 64-bit unsigned in decimal.
  out.append(number, std::to_chars(number, number + sizeof number, status).ptr);
  out.push_back(' ');
  AppendFieldText(out, ReasonPhrase.empty() ? StandardReason(status) : ReasonPhrase);
  out += "\r\n";
  out += DateFieldLine();
  out += "Connection: close\r\n";
  if (!ContentType.empty()) {
    out += "Content-Type: ";
    AppendFieldText(out, ContentType);
    out += "\r\n";
  }
  if (length) {
    out += "Content-Length: ";
    out.append(number, std::to_chars(number, number + sizeof number, *length).ptr);
    out += "\r\n";
  } else {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (!ContentLanguage.empty()) {
    out += "Content-Language: ";
    AppendFieldText(out, ContentLanguage);
    out += "\r\n";
  }
  if (!ContentDisposition.empty()) {
    out += "Content-Disposition: ";
    AppendFieldText(out, ContentDisposition);
    out += "\r\n";
  }
  // Custom headers come last, and any with an empty name or a framing name is skipped.
  for (const auto& [name, value] : CustomHeaders) {
    // Framing is ours alone.
    if (name.empty() || EqualsIgnoreCase(name, "Content-Length") ||
        EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Transfer-Encoding"))
      continue;
    AppendFieldText(out, name);
    out += ": ";
    AppendFieldText(out, value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

namespace {

// Thrown through a body producer when a part cannot be sent.
struct TSendFailed {};

// The first bytes of a made body, as its log lines need them, and its length.
class TBodyTally {
 public:
  void Add(std::string_view part) {
    // Appends until the head is longer than kLoggedBodyBytes, so it never keeps more than
    // kLoggedBodyBytes + 1 bytes across all parts.
    if (head_.size() <= kLoggedBodyBytes)
      head_.append(part.substr(0, kLoggedBodyBytes + 1 - head_.size()));
    size_ += part.size();
  }
  // TMadeBody keeps a view into head_, so it is valid only while this tally lives; done is called
  // within WriteResponse for that reason.
  TMadeBody Made(bool complete) const { return TMadeBody(head_, size_, complete); }
  std::uint64_t Size() const { return size_; }

 private:
  std::string head_;
  std::uint64_t size_ = 0;
};

boost::system::error_code PartialMessage() {
  return boost::beast::http::error::partial_message;
}

}  // namespace

boost::system::error_code WriteResponse(const TRestResponse& response, bool head,
                                        TAnswerOutput& out) {
  boost::system::error_code ec;
  if (!response.producer_) {
    const std::string header = response.SerializeHeader();
    const auto& file = response.ContentFile();
    // A file's header and body go out separately; for HEAD, or a held body, one call writes the
    // header and the body, or the header alone.
    if (file && !head) {
      out.WriteAll(header, {}, ec);
      if (!ec) out.SendFile(file->Descriptor(), file->Size(), ec);
    } else {
      out.WriteAll(header, head || file ? std::string_view{} : std::string_view(response.Body()),
                   ec);
    }
    return ec;
  }

  TBodyTally tally;
  const auto done = [&](bool complete) {
    if (response.done_) response.done_(response, tally.Made(complete));
  };
  const std::string& text = response.ContentText;
  if (head || !response.chunked_allowed_) {
    // The length goes before the body: the body is made first, counted for HEAD, held whole for
    // a client that reads no chunks.
    std::string whole;
    // The content text is counted first, since it opens the body before the producer's parts.
    tally.Add(text);
    if (!head) whole = text;
    try {
      response.producer_([&](std::string_view part) {
        tally.Add(part);
        if (!head) whole.append(part);
      });
    } catch (...) {
      done(false);
      return PartialMessage();
    }
    // The header carries the counted length, so a HEAD answer states the length a GET would get.
    out.WriteAll(response.SerializeHeader(tally.Size()), whole, ec);
    done(!ec);
    return ec;
  }

  // Each part is one chunk: its size line carries the CR LF that ends the chunk before it.
  std::string frame = response.SerializeHeader(std::nullopt);
  // Example: a first part "hello" writes the header plus "5\r\n" and the part; a later 3-byte part
  // writes "\r\n3\r\n" and the part.
  const auto chunk = [&](std::string_view part) {
    // A zero-size chunk would mark the body's end, so empty parts are skipped.
    if (part.empty()) return;
    char number[24];
    frame.append(number, std::to_chars(number, number + sizeof number, part.size(), 16).ptr);
    frame += "\r\n";
    out.WriteAll(frame, part, ec);
    // Thrown to unwind the producer, leaving ec holding the write error that is returned.
    if (ec) throw TSendFailed{};
    // Only parts that were sent are counted.
    tally.Add(part);
    frame = "\r\n";
  };
  try {
    chunk(text);
    response.producer_(chunk);
  } catch (const TSendFailed&) {
    done(false);
    return ec;
  } catch (...) {
    // Headers are out, so no error answer can follow: the body's end is never sent.
    done(false);
    return PartialMessage();
  }
  // The leading "\r\n" already in frame closes the last chunk before the zero-size chunk ends the
  // body.
  frame += "0\r\n\r\n";
  out.WriteAll(frame, {}, ec);  // the header too when the body is empty
  done(!ec);
  return ec;
}

}  // namespace korvane
