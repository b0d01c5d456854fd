#include "rendering/canvas/drawable_row.h"

#include <gtest/gtest.h>

#include "rendering/documents/document_layout.h"
#include "rendering/testing/recording_canvas.h"

namespace korvane {
namespace {

using render_test::TCall;
using render_test::TRecordingCanvas;

// Left 2, top 5, right 382 (384 less 2) and bottom MaxImageHeight: the rectangle TRowPen gives a
// row on a 384-pixel canvas with the pen at (2, 5).
constexpr TRectF kBounds{2, 5, 382, 8192};

// Cells keep AddField's defaults except for width and text, so the expected sizes rest on the
// 18-unit line, margins 2 and word wrap.
TDrawableRow Row(std::initializer_list<std::pair<std::int32_t, const char*>> cells) {
  TDrawableRow row(kColorNull, kColorNull);
  for (const auto& [width, text] : cells) {
    PDrawableField f = row.AddField();
    f->Width = width;
    f->Text = text;
  }
  return row;
}

TEST(DrawableRow, NewCellsTakeTheDefaultsAndTheRowsColours) {
  TDrawableRow row(0x11223344, 0x55667788);
  const TDrawableField& f = *row.AddField();
  EXPECT_EQ(f.Margins, (TRectF{2, 2, 2, 2}));
  EXPECT_EQ(f.BrushColor, 0x11223344u);
  EXPECT_EQ(f.StrokeColor, 0x55667788u);
  EXPECT_EQ(f.Width, 0);
  EXPECT_EQ(f.TextSettings.Font, (TCustomFont{"Ubuntu Mono", 18, 0}));
  EXPECT_EQ(f.TextSettings.FontColor, kColorBlack);
  EXPECT_TRUE(f.TextSettings.WordWrap);
  EXPECT_EQ(f.TextSettings.HorzAlign, TTextAlign::Leading);
  EXPECT_EQ(f.TextSettings.VertAlign, TTextAlign::Leading);

  // A copied cell keeps the source's margins and stroke colour rather than taking the row's.
  TDrawableField source;
  source.Margins = {1, 3, 5, 7};
  source.Text = "copied";
  source.StrokeColor = 9;
  const TDrawableField& copy = *row.AddField(source);
  EXPECT_EQ(copy.Margins, source.Margins);
  EXPECT_EQ(copy.StrokeColor, 9u);
  EXPECT_EQ(copy.Text, "copied");
}

TEST(DrawableRow, RowWithoutCellsDrawsNothing) {
  TRecordingCanvas canvas(384, 8192, 1);
  TDrawableRow row;
  // Without cells the rectangle has zero height at the top, and the canvas still gets one begin
  // and one end.
  EXPECT_EQ(row.Draw(canvas, kBounds), (TRect{2, 5, 382, 5}));
  ASSERT_EQ(canvas.calls.size(), 2u);
  EXPECT_EQ(canvas.calls[0].kind, TCall::kBegin);
  EXPECT_EQ(canvas.calls[1].kind, TCall::kEnd);
}

// Height, text rectangles and outlines of two cells side by side.
TEST(DrawableRow, RowTakesItsTallestCellAndEarlierCellsKeepTheirHeight) {
  TRecordingCanvas canvas(384, 8192, 1);
  TDrawableRow one_line = Row({{100, "a"}, {100, "b"}});
  EXPECT_EQ(one_line.Draw(canvas, kBounds).Height(), 22);  // one line + margins 2 + 2

  TDrawableRow row = Row({{100, "a"}, {150, "two\rlines"}});
  canvas.calls.clear();
  // Cell 1 has two lines, 2 x 18 + 4 = 40, so the row ends at 5 + 40 = 45.
  const TRect r = row.Draw(canvas, kBounds);
  EXPECT_EQ(r, (TRect{2, 5, 382, 45}));
  EXPECT_EQ(row.Fields[0].TextRect, (TRectF{4, 7, 13, 29}));  // the height reached after it
  // Cell 1's text starts 2 inside its cell (102 + 2). It is 45 wide for its longest line "lines"
  // and 40 tall, the row's height once cell 1 is measured.
  EXPECT_EQ(row.Fields[1].TextRect, (TRectF{104, 7, 149, 47}));
  const auto outlines = canvas.Of(TCall::kRect);
  ASSERT_EQ(outlines.size(), 2u);
  // Every outline spans the full row height, and cell 1 starts where cell 0's 100 units end.
  EXPECT_EQ(outlines[0].rect, (TRectF{2, 5, 102, 45}));
  EXPECT_EQ(outlines[1].rect, (TRectF{102, 5, 252, 45}));
  const auto fills = canvas.Of(TCall::kFill);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[1].text, "two\rlines");
  EXPECT_EQ(fills[1].rect, row.Fields[1].TextRect);
}

TEST(DrawableRow, TextIsTrimmedOfSpacesAndLineBreaksAtBothEnds) {
  TRecordingCanvas canvas(384, 8192, 1);
  TDrawableRow row = Row({{200, " \tlabel\r"}});
  EXPECT_EQ(row.Draw(canvas, kBounds).Height(), 22);
  // Trimming drops the leading tab and the trailing \r before measuring, so the cell stays one
  // line tall.
  EXPECT_EQ(canvas.Of(TCall::kMeasure)[0].text, "label");
  EXPECT_EQ(canvas.Of(TCall::kFill)[0].text, "label");
  EXPECT_EQ(row.Fields[0].Text, " \tlabel\r");  // the cell keeps its text
}

TEST(DrawableRow, RowIsCappedAtTwentyLinesOfItsLargestFont) {
  TRecordingCanvas canvas(384, 8192, 1);
  std::string text;
  // 26 lines of 18 units, more than the cap of 20 lines: 20 x 18 + 4 = 364.
  for (int i = 0; i < 25; ++i) text += "x\r";
  text += "x";
  TDrawableRow row = Row({{100, text.c_str()}});
  TRowPen pen(canvas, 2, 5);
  EXPECT_EQ(pen.Draw(row, 7).Height(), 18 * 20 + 4);
  // The pen moves down by the capped height plus the gap 7.
  EXPECT_EQ(pen.Y(), 5 + 364 + 7);
  // The text is measured in a rectangle as tall as the cap.
  EXPECT_EQ(canvas.Of(TCall::kMeasure)[0].rect.Bottom, 5 + 364);
}

TEST(DrawableRow, TextAreaRunsFromTwoToWidthLessFourAndIsTruncated) {
  TRecordingCanvas canvas(384, 8192, 1);
  TDrawableRow row = Row({{100, "m"}, {100, "n"}});
  // The top is truncated the same way as the left, 5.5 + 2 = 7.5 -> 7, and each text area is its
  // cell's width less 4.
  row.Draw(canvas, {2.7, 5.5, 382, 8192});
  const auto measures = canvas.Of(TCall::kMeasure);
  EXPECT_EQ(measures[0].rect, (TRectF{4, 7, 98, 369}));  // Trunc(2.7 + 2) .. Trunc(2.7 + 96)
  EXPECT_EQ(measures[1].rect, (TRectF{104, 7, 198, 369}));
}

TEST(DrawableRow, AlignmentPlacesTheTextInItsCell) {
  TRecordingCanvas canvas(384, 8192, 1);
  TDrawableRow row = Row({{100, "abc"}, {100, "abc"}, {100, "1\r2"}, {100, "abc"}});
  row.Fields[0].TextSettings.HorzAlign = TTextAlign::Center;
  row.Fields[1].TextSettings.HorzAlign = TTextAlign::Trailing;
  row.Fields[3].TextSettings.VertAlign = TTextAlign::Center;
  row.Draw(canvas, kBounds);
  // The text area runs from 4 to 98, 94 wide, and "abc" measures 27, so centring puts it at 4 +
  // 33.5 = 37.5.
  EXPECT_EQ(row.Fields[0].TextRect.Left, 4 + (94 - 27) / 2.0);
  // Trailing puts it at 104 + 67 = 171.
  EXPECT_EQ(row.Fields[1].TextRect.Left, 104 + 94 - 27);
  // Vertically centred in its text rectangle, which is as tall as the row has become (40).
  const auto fills = canvas.Of(TCall::kFill);
  // Cell 2's two lines have already made the row 40 tall, so cell 3's rectangle is 40 tall
  // although its text is one line.
  EXPECT_EQ(fills[3].rect, (TRectF{304, 7, 331, 47}));
  // Centring one 18-unit line in 40 gives 7 + 11 = 18.
  EXPECT_EQ(fills[3].placed.Top, 7 + (40 - 18) / 2.0);
  EXPECT_EQ(fills[3].vert, TTextAlign::Center);
}

TEST(DrawableRow, WordWrapBreaksAtTheCellsWidthOnlyWhenOn) {
  TRecordingCanvas canvas(384, 8192, 1);
  TDrawableRow row = Row({{100, "aaaa bbbb cccc"}});  // 126 units in a 94-unit area
  // Wrapped within 94 units, the text takes two lines: 36 + 4 = 40.
  EXPECT_EQ(row.Draw(canvas, kBounds).Height(), 40);
  row.Fields[0].TextSettings.WordWrap = false;
  // Unwrapped, the text stays on one line and overruns the area: 22.
  EXPECT_EQ(row.Draw(canvas, kBounds).Height(), 22);
}

TEST(DrawableRow, RowHeightsRoundHalfToEven) {
  const struct {
    double line;
    const char* text;
    std::int32_t height;
  } cases[] = {
      {18.5, "a", 22},      // 22.5 -> 22
      {19.5, "a", 24},      // 23.5 -> 24
      {18.25, "a\rb", 40},  // 40.5 -> 40
      {18.3, "a", 22},      // 22.3 -> 22
      {18.7, "a", 23},
  };
  for (const auto& c : cases) {
    // The fourth argument sets the recording canvas's line height, so a row is that height times
    // its lines, plus 4, before rounding.
    TRecordingCanvas canvas(384, 8192, 1, c.line);
    TDrawableRow row = Row({{100, c.text}});
    EXPECT_EQ(row.Draw(canvas, kBounds).Height(), c.height) << c.line << " " << c.text;
  }
  // Negative halves also go to the even neighbour, not away from zero.
  EXPECT_EQ(RoundHalfEven(2.5), 2);
  EXPECT_EQ(RoundHalfEven(-2.5), -2);
  EXPECT_EQ(RoundHalfEven(3.5), 4);
}

TEST(DrawableRow, GetWidthTruncatesAPercentageOfTheLogicalWidth) {
  const struct {
    std::int32_t pixels;
    double scale;
    std::uint8_t percent;
    std::int32_t width;
  } cases[] = {
      {384, 1, 99, 380},    {384, 1, 60, 230},  {384, 1, 39, 149},
      {384, 1, 100, 384},   {384, 2, 100, 192}, {384, 2, 99, 190},
      {384, 0.75, 99, 506}, {576, 1.5, 10, 38}, {384, 1, 0, 0},
  };
  // W / S is the logical width. At scale 2, 384 px is 192 units, and 99 % of that, 190.08,
  // truncates to 190. At scale 0.75, 512 units give 506.88 -> 506.
  for (const auto& c : cases) {
    TRecordingCanvas canvas(c.pixels, 8192, c.scale);
    EXPECT_EQ(GetWidth(canvas, c.percent), c.width)
        << c.pixels << " px, scale " << c.scale << ", " << int{c.percent} << " %";
  }
}

}  // namespace
}  // namespace korvane
