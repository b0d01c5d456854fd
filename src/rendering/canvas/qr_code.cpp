#include "rendering/canvas/qr_code.h"

#include <qrcodegen/qrcodegen.hpp>

#include <cmath>
#include <cstdint>

#include "foundation/core/result_codes.h"

namespace korvane {

TQRMatrix EncodeQRCode(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  // makeSegments reads a C string; a text with a NUL inside goes in as bytes, whole.
  const std::string copy(text);
  const std::vector<QrSegment> segments =
      copy.find('\0') == std::string::npos
          ? QrSegment::makeSegments(copy.c_str())
          : std::vector<QrSegment>{
                QrSegment::makeBytes(std::vector<std::uint8_t>(copy.begin(), copy.end()))};
  try {
    const QrCode code = QrCode::encodeSegments(segments, QrCode::Ecc::QUARTILE, 1, 40, -1, false);
    TQRMatrix m;
    const int inner = code.getSize();
    m.size = inner + 2;
    m.dark.assign(static_cast<std::size_t>(m.size) * m.size, false);
    for (int y = 0; y < inner; ++y)
      for (int x = 0; x < inner; ++x)
        if (code.getModule(x, y)) m.dark[(y + 1) * m.size + (x + 1)] = true;
    return m;
  } catch (const qrcodegen::data_too_long& e) {
    throw CreateResultError(rc::operation_failed, std::string("QR code: ") + e.what());
  }
}

double QRCodeLeastSide(const TCanvas& canvas, const TQRMatrix& matrix) {
  return static_cast<double>(kQRLeastModulePixels) * matrix.size / canvas.Scale();
}

void DrawQRCode(TCanvas& canvas, const TRectF& area, const TQRMatrix& matrix) {
  if (matrix.size == 0) return;
  const double scale = canvas.Scale();
  const double w = area.Width();
  const double h = area.Height();
  const double fit = std::floor(std::min(w, h) * scale / matrix.size + 1e-9);
  const double m = std::max<double>(kQRLeastModulePixels, fit) / scale;
  // Offsets from the area's corner that put the code's corner on a pixel.
  const double dx = std::round((area.Left + (w - m * matrix.size) / 2) * scale) / scale - area.Left;
  const double dy = std::round((area.Top + (h - m * matrix.size) / 2) * scale) / scale - area.Top;
  // Runs of dark modules in a row make one rectangle each; together they are the same shape.
  std::vector<TRectF> rects;
  for (int r = 0; r < matrix.size; ++r) {
    const double top = area.Top + dy + m * r;
    for (int c = 0; c < matrix.size;) {
      if (!matrix.IsDark(r, c)) {
        ++c;
        continue;
      }
      const int start = c;
      while (c < matrix.size && matrix.IsDark(r, c)) ++c;
      rects.push_back({area.Left + dx + m * start, top, area.Left + dx + m * c, top + m});
    }
  }
  canvas.BeginScene();
  canvas.FillRects(rects, kColorBlack);
  canvas.EndScene();
}

}  // namespace korvane
