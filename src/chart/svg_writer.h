// The chart as a standalone SVG 1.1 document: where its parts lie, what it
// shows, and the writing of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chart/column_aggregator.h"
#include "chart/volume_bins.h"
#include "texts/output_buffer.h"

namespace chart {

struct ChartSize {
  int width = 1200;
  int height = 600;
};
inline constexpr int kMinChartSide = 200;
inline constexpr int kMaxChartSide = 10000;

// Where the parts of the picture lie, in pixels from the top left corner.
struct ChartLayout {
  ChartSize size;
  int plotLeft = 0;  // the first pixel column of the plot
  int columns = 0;   // the plot's width: one column per pixel
  int priceTop = 0;  // the highest price's row
  int priceHeight = 0;
  int volumeTop = 0;
  int volumeHeight = 0;  // the highest volume bar's height

  // The layout of a picture whose heading takes `headingLines` lines.
  static ChartLayout of(ChartSize size, int headingLines);
};

// Everything a picture shows.
struct ChartPicture {
  ChartLayout layout;
  std::string title;               // UTF-8; xmlText mends what is not
  std::string clock;               // the time axis's caption: "exchange time +08:00"
  std::vector<std::string> notes;  // what is wrong with the files, one line each
  bool legendLine = false;         // the legend of the breaks on a heading line of its own
  bool drawable = false;           // false: the picture says there is nothing to draw
  TimeAxis axis;
  float lowPrice = 0.0f;
  float highPrice = 0.0f;
  std::vector<std::vector<PricePoint>> pieces;  // the line, in time order, broken at gaps
  std::int64_t barSeconds = 0;                  // what a volume bar sums: an interval of the clock
  std::vector<VolumeBar> bars;                  // in time order
  std::int64_t volumeTop = 0;  // what the volume axis's top stands for: volumeAxisTop
};

// Whether the legend of the picture's breaks fits on the title's line, at
// its right end (also where there is none to show).
bool legendBesideTitle(const ChartPicture& picture, ChartSize size);

// The heading of a picture too narrow for its title beside the plot's left
// margin: from near the picture's left edge, the title, the legend and the
// notes each broken into lines that fit its width.
struct NarrowHeading {
  std::vector<std::string> title;
  std::vector<std::vector<BreakKind>> legend;  // the kinds named on each line
  std::vector<std::string> notes;
  std::size_t lines() const { return title.size() + legend.size() + notes.size(); }
};
// None where the title fits on its line as wide pictures show it.
std::optional<NarrowHeading> narrowHeading(const ChartPicture& picture, ChartSize size);

// The lines the heading of the picture takes at the size: the title's, the
// legend's where it has a line of its own, and the notes'.
int headingLines(const ChartPicture& picture, ChartSize size);

// The standalone SVG 1.1 document, UTF-8.
void writeSvgChart(dump::OutputBuffer& out, const ChartPicture& picture);

// Text for XML character data and attribute values: markup characters
// escaped; bytes that are not UTF-8, and control characters (which XML 1.0
// forbids, or in C1 discourages), replaced by U+FFFD.
std::string xmlText(std::string_view text);

}  // namespace chart
