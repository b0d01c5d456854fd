// GetDocumentImage at the largest accepted size over HTTP, the service in the benchmark's process.
//
// image_peak_rss_8_max_size_requests_mb: the growth of the process's peak resident size while 8
// requests for an 8192 x 8192 image of one receipt (width 8192 at scale 10) are answered at once,
// against the growth for one such request alone. The drawings share one pixel budget, so the peak
// must stay near one image's, not grow with the number of callers. Rounds alternate between the
// two; medians are compared.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "service/testing/http_service.h"
#include "tests/fakes/trade_requests.h"

namespace {

using namespace korvane;
using namespace korvane::service_test;
using namespace korvane::bench;

constexpr std::uint32_t kKKM = 9701;
constexpr int kConcurrent = 8;

long StatusKB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// The image's size in bytes (0 unless answered 200); the bytes are read and dropped.
std::size_t Image(std::uint16_t port, const std::string& body) {
  std::string head;
  std::size_t total = 0;
  fakes::HttpStream(port, "POST", "/GetDocumentImage", body,
                    "Authorization: Bearer " + std::string(kAdminPin) + "\r\n", {},
                    [&](std::string_view bytes) {
                      if (head.size() < 16) head.append(bytes.substr(0, 16));
                      total += bytes.size();
                    });
  return head.starts_with("HTTP/1.1 200") ? total : 0;
}

// Peak resident growth in MB while `requests` images are asked for at once.
double PeakGrowthMB(std::uint16_t port, const std::string& body, int requests) {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  const long before = StatusKB("VmRSS");
  std::vector<std::size_t> sizes(requests);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < requests; ++i)
      callers.emplace_back([&, i] { sizes[i] = Image(port, body); });
  }
  for (const std::size_t s : sizes)
    if (s == 0) throw std::runtime_error("GetDocumentImage was not answered 200");
  return static_cast<double>(StatusKB("VmHWM") - before) / 1024.0;
}

}  // namespace

int main() {
  try {
    TServiceHarness h(1);
    const TAnswer saved =
        h.Call("SaveKKM", Body({{"ofd_id", kKKM}, {"ofd_uid", std::string(kFakeOfdUid)}}));
    if (saved.code != 0) throw std::runtime_error("SaveKKM: " + saved.body);
    h.Ofd().Push(fakes::TicketAnswer("B-1"));
    const TAnswer sold = h.Call("TradeOperation", Body(fakes::CashSaleBody(kKKM)));
    if (sold.code != 0) throw std::runtime_error("TradeOperation: " + sold.body);
    const std::string body = Body({{"kkm_ofd_id", kKKM},
                                   {"fr_shift_number", sold.data.at("fr_shift_number")},
                                   {"shift_document_number", sold.data.at("shift_document_number")},
                                   {"image_width", 8192},
                                   {"image_scale", 10},
                                   {"is_original", true}});
    Image(h.Port(), body);  // warm: fonts and pools
    const int rounds =
        std::max(1, std::atoi(std::getenv("IMAGE_ROUNDS") ? std::getenv("IMAGE_ROUNDS") : "3"));
    std::vector<double> one, many;
    for (int r = 0; r < rounds; ++r) {
      // Which goes first alternates too.
      if (r % 2 == 0) {
        one.push_back(PeakGrowthMB(h.Port(), body, 1));
        many.push_back(PeakGrowthMB(h.Port(), body, kConcurrent));
      } else {
        many.push_back(PeakGrowthMB(h.Port(), body, kConcurrent));
        one.push_back(PeakGrowthMB(h.Port(), body, 1));
      }
    }
    const double ref = Median(one), value = Median(many);
    std::printf(
        "INFO image_memory one_request_peak_mb=%.1f eight_requests_peak_mb=%.1f rounds=%d\n", ref,
        value, rounds);
    PrintLine("image_peak_rss_8_max_size_requests_mb", value, "MB(ref=one_request_MB)", ref,
              "ratio<=2.00", ref > 0 && value <= 2 * ref);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "image_memory_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
