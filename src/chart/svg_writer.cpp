#include "chart/svg_writer.h"

#include <algorithm>
#include <cmath>

#include "chart/axis_ticks.h"
#include "texts/utf8_text.h"

namespace chart {

namespace {

constexpr int kTitleBaseline = 22;
constexpr int kHeadingLine = 18;
constexpr int kMarginLeft = 72;
constexpr int kMarginRight = 24;
// Below the plot: the time labels, then the axis's caption.
constexpr int kMarginBottom = 44;
// Between the bands: the volume axis's caption.
constexpr int kBandGap = 18;

// Coordinates and numbers, to the hundredth of a pixel.
std::string fixed(double value) { return decimalText(value, 2); }

// The fills of the two kinds of break, and the line that parts two days.
constexpr const char* kDayBreakFill = "#ececec";
constexpr const char* kNightFill = "#d6d6d6";
constexpr const char* kDaySeparator = "#8c8c8c";
constexpr std::string_view kDayBreakText = "break within a day";
constexpr std::string_view kNightText = "night (date changes)";

// Widths of text, at most about, by its characters: of the title (13 px
// bold) and of the other text (11 px).
double characters(std::string_view text) {
  double count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return count;
}
double titleWidth(std::string_view text) { return 8.0 * characters(text); }
double textWidth(std::string_view text) { return 6.5 * characters(text); }

// One break of the trading as drawn: a band between the pixel columns
// `from` and `to` of the plot, and for a night the day's separator.
struct BreakBand {
  int from = 0;
  int to = 0;
  BreakKind kind = BreakKind::kWithinDay;
  double separator = 0;  // columns from the plot's left edge
};

// The picture's breaks: the collapsed gaps, each between the runs it parts
// (none where they are too many for a pixel of their own); over the wall
// clock, the time between the columns of two stretches of trading, its
// separator at the midnight the next day begins.
std::vector<BreakBand> breakBands(const ChartPicture& picture) {
  std::vector<BreakBand> bands;
  const TimeAxis& axis = picture.axis;
  if (!picture.drawable) return bands;
  if (axis.collapsed) {
    if (axis.gapWidth == 0) return bands;
    for (std::size_t r = 1; r < axis.runs.size(); ++r) {
      const AxisRun& before = axis.runs[r - 1];
      const int from = before.firstColumn + before.columns;
      bands.push_back({from, from + axis.gapWidth,
                       breakKind(before.lastTime, axis.runs[r].firstTime),
                       from + axis.gapWidth / 2.0});
    }
    return bands;
  }
  for (std::size_t i = 1; i < axis.trading.size(); ++i) {
    const TradingStretch& before = axis.trading[i - 1];
    const TradingStretch& after = axis.trading[i];
    BreakBand band{axis.column(before.lastTime) + 1, axis.column(after.firstTime),
                   breakKind(before.lastTime, after.firstTime), 0};
    if (band.to <= band.from) continue;
    const double midnight = axis.edge(axis.runs.front(), dayOf(after.firstTime) * kDay);
    band.separator = std::clamp(midnight, double(band.from), double(band.to));
    bands.push_back(band);
  }
  return bands;
}

// The kinds of break the legend names: those the picture draws, in order.
std::vector<BreakKind> legendKinds(const ChartPicture& picture) {
  bool withinDay = false;
  bool night = false;
  for (const BreakBand& band : breakBands(picture)) {
    (band.kind == BreakKind::kNight ? night : withinDay) = true;
  }
  std::vector<BreakKind> kinds;
  if (withinDay) kinds.push_back(BreakKind::kWithinDay);
  if (night) kinds.push_back(BreakKind::kNight);
  return kinds;
}

constexpr double kSwatch = 10;
constexpr double kSwatchGap = 4;
constexpr double kLegendSpacing = 14;

double legendWidth(const std::vector<BreakKind>& kinds) {
  double width = 0;
  for (const BreakKind kind : kinds) {
    if (width > 0) width += kLegendSpacing;
    width +=
        kSwatch + kSwatchGap + textWidth(kind == BreakKind::kNight ? kNightText : kDayBreakText);
  }
  return width;
}

// The margin of a narrow picture's heading, at its left and right.
constexpr int kNarrowMargin = 8;

double noteWidth(std::string_view text) { return 7.1 * characters(text); }

// Words of `text` (parted by spaces) in lines of at most `width` by
// `measure`, greedily; a word wider than a line is a line of its own.
std::vector<std::string> wrapped(std::string_view text, double width,
                                 double (*measure)(std::string_view)) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(at, end - at);
    const std::string longer = line.empty() ? std::string(word) : line + " " + std::string(word);
    if (!line.empty() && measure(longer) > width) {
      lines.push_back(line);
      line = std::string(word);
    } else {
      line = longer;
    }
    at = end + 1;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

std::optional<NarrowHeading> narrowHeading(const ChartPicture& picture, ChartSize size) {
  if (kMarginLeft + titleWidth(picture.title) <= size.width - kMarginRight) return std::nullopt;
  const double width = size.width - 2 * kNarrowMargin;
  NarrowHeading heading;
  // The stock and dates, then what was drawn, where both halves fit.
  const std::size_t colon = picture.title.rfind(": ");
  if (colon != std::string::npos && titleWidth(picture.title.substr(0, colon + 1)) <= width &&
      titleWidth(picture.title.substr(colon + 2)) <= width) {
    heading.title = {picture.title.substr(0, colon + 1), picture.title.substr(colon + 2)};
  } else {
    heading.title = wrapped(picture.title, width, titleWidth);
  }
  for (const BreakKind kind : legendKinds(picture)) {
    if (heading.legend.empty() ||
        legendWidth(heading.legend.back()) + kLegendSpacing + legendWidth({kind}) > width) {
      heading.legend.emplace_back();
    }
    heading.legend.back().push_back(kind);
  }
  for (const std::string& note : picture.notes) {
    for (std::string& line : wrapped(note, width, noteWidth)) {
      heading.notes.push_back(std::move(line));
    }
  }
  return heading;
}

int headingLines(const ChartPicture& picture, ChartSize size) {
  if (const auto narrow = narrowHeading(picture, size)) return static_cast<int>(narrow->lines());
  return 1 + (picture.legendLine ? 1 : 0) + static_cast<int>(picture.notes.size());
}

bool legendBesideTitle(const ChartPicture& picture, ChartSize size) {
  const std::vector<BreakKind> kinds = legendKinds(picture);
  if (kinds.empty()) return true;
  return kMarginLeft + titleWidth(picture.title) + 24 + legendWidth(kinds) <=
         size.width - kMarginRight;
}

ChartLayout ChartLayout::of(ChartSize size, int headingLines) {
  ChartLayout layout;
  layout.size = size;
  layout.plotLeft = kMarginLeft;
  layout.columns = size.width - kMarginLeft - kMarginRight;
  layout.priceTop = kTitleBaseline + kHeadingLine * (headingLines - 1) + 18;
  const int bands = size.height - kMarginBottom - layout.priceTop - kBandGap;
  layout.priceHeight = std::max(1, bands * 7 / 10);
  layout.volumeTop = layout.priceTop + layout.priceHeight + kBandGap;
  layout.volumeHeight = std::max(1, size.height - kMarginBottom - layout.volumeTop);
  return layout;
}

std::string xmlText(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += dump::kReplacementCharacter;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence of a character XML allows, or U+FFFD for
    // its first byte.
    char32_t code = 0;
    const std::size_t length = dump::utf8Character(text.substr(i), code);
    const bool valid =
        length > 0 && code != 0xfffe && code != 0xffff && !(code >= 0x80 && code <= 0x9f);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += dump::kReplacementCharacter;
      ++i;
    }
  }
  return out;
}

namespace {

class SvgWriter {
 public:
  SvgWriter(dump::OutputBuffer& out, const ChartPicture& picture)
      : out_(out), picture_(picture), layout_(picture.layout) {}

  void write() {
    const std::string width = std::to_string(layout_.size.width);
    const std::string height = std::to_string(layout_.size.height);
    out_.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    out_.write("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + width +
               "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height +
               "\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"11\">\n");
    out_.write("<title>" + xmlText(picture_.title) + "</title>\n");
    out_.write("<rect width=\"" + width + "\" height=\"" + height + "\" fill=\"#ffffff\"/>\n");
    heading();
    if (!picture_.drawable) {
      text(layout_.size.width / 2.0, layout_.priceTop + layout_.priceHeight / 2.0,
           "no record to draw", "middle", "font-size=\"16\" fill=\"#b00000\"");
      out_.write("</svg>\n");
      return;
    }
    gapMarkers();
    priceAxis();
    timeAxis();
    priceFrame();
    volumeBars();
    priceLine();
    out_.write("</svg>\n");
  }

 private:
  // A point of the line in the middle of its pixel column. Within one column
  // the line then runs up and down one vertical, so its four points draw the
  // very pixels that all the column's records would.
  double pointX(std::int32_t time) const {
    return layout_.plotLeft + picture_.axis.column(time) + 0.5;
  }
  double y(double price) const {
    const double low = picture_.lowPrice;
    const double high = picture_.highPrice;
    if (high == low) return layout_.priceTop + layout_.priceHeight / 2.0;
    return layout_.priceTop + (high - price) / (high - low) * layout_.priceHeight;
  }

  void text(double atX, double atY, const std::string& content, const char* anchor,
            const char* attributes = "fill=\"#202020\"") {
    out_.write("<text x=\"" + fixed(atX) + "\" y=\"" + fixed(atY) + "\" text-anchor=\"" + anchor +
               "\" " + attributes + ">" + xmlText(content) + "</text>\n");
  }

  void heading() {
    if (const auto narrow = narrowHeading(picture_, layout_.size)) {
      narrowHeadingLines(*narrow);
      return;
    }
    text(layout_.plotLeft, kTitleBaseline, picture_.title, "start",
         "font-size=\"13\" font-weight=\"bold\" fill=\"#202020\"");
    double line = kTitleBaseline;
    if (picture_.legendLine) line += kHeadingLine;
    legend(line);
    for (const std::string& note : picture_.notes) {
      line += kHeadingLine;
      text(layout_.plotLeft, line, note, "start", "font-size=\"12\" fill=\"#b00000\"");
    }
  }

  // A narrow picture's heading, a line after another from near its left edge.
  void narrowHeadingLines(const NarrowHeading& heading) {
    double line = kTitleBaseline;
    for (const std::string& part : heading.title) {
      text(kNarrowMargin, line, part, "start",
           "font-size=\"13\" font-weight=\"bold\" fill=\"#202020\"");
      line += kHeadingLine;
    }
    for (const std::vector<BreakKind>& kinds : heading.legend) {
      legendAt(kNarrowMargin, line, kinds);
      line += kHeadingLine;
    }
    for (const std::string& note : heading.notes) {
      text(kNarrowMargin, line, note, "start", "font-size=\"12\" fill=\"#b00000\"");
      line += kHeadingLine;
    }
  }

  // What the bands of the two kinds of break are, at the right end of the
  // title's line or on a line of its own under it.
  void legend(double baseline) {
    const std::vector<BreakKind> kinds = legendKinds(picture_);
    if (kinds.empty()) return;
    legendAt(picture_.legendLine ? layout_.plotLeft
                                 : layout_.plotLeft + layout_.columns - legendWidth(kinds),
             baseline, kinds);
  }

  void legendAt(double x, double baseline, const std::vector<BreakKind>& kinds) {
    for (const BreakKind kind : kinds) {
      const bool night = kind == BreakKind::kNight;
      out_.write("<rect x=\"" + fixed(x) + "\" y=\"" + fixed(baseline - kSwatch + 1) +
                 "\" width=\"" + fixed(kSwatch) + "\" height=\"" + fixed(kSwatch) + "\" fill=\"" +
                 (night ? kNightFill : kDayBreakFill) +
                 "\" stroke=\"#a0a0a0\" stroke-width=\"0.5\"/>\n");
      if (night) {
        out_.write("<path d=\"M" + fixed(x + kSwatch / 2) + " " + fixed(baseline - kSwatch + 1) +
                   "v" + fixed(kSwatch) + "\" stroke=\"" + kDaySeparator +
                   "\" stroke-width=\"1\" fill=\"none\"/>\n");
      }
      const std::string_view label = night ? kNightText : kDayBreakText;
      text(x + kSwatch + kSwatchGap, baseline, std::string(label), "start", "fill=\"#606060\"");
      x += kSwatch + kSwatchGap + textWidth(label) + kLegendSpacing;
    }
  }

  void priceAxis() {
    const double plotRight = layout_.plotLeft + layout_.columns;
    std::string grid;
    const int most = std::max(2, layout_.priceHeight / 40);
    for (const PriceTick& tick : priceTicks(picture_.lowPrice, picture_.highPrice, most)) {
      const double at = y(tick.price);
      grid += "M" + fixed(layout_.plotLeft) + " " + fixed(at) + "H" + fixed(plotRight);
      text(layout_.plotLeft - 6, at + 4, tick.label, "end");
    }
    out_.write("<path d=\"" + grid + "\" stroke=\"#e0e0e0\" stroke-width=\"1\" fill=\"none\"/>\n");
  }

  // The frame of the price band, over the grid.
  void priceFrame() {
    out_.write("<rect x=\"" + fixed(layout_.plotLeft) + "\" y=\"" + fixed(layout_.priceTop) +
               "\" width=\"" + std::to_string(layout_.columns) + "\" height=\"" +
               std::to_string(layout_.priceHeight) +
               "\" fill=\"none\" stroke=\"#a0a0a0\" stroke-width=\"1\"/>\n");
  }

  // Each break of the trading as a band over both bands of the plot: light
  // within a day, darker for a night, with a line where the next day begins.
  void gapMarkers() {
    const std::vector<BreakBand> bands = breakBands(picture_);
    if (bands.empty()) return;
    const double top = layout_.priceTop;
    const double height = layout_.volumeTop + layout_.volumeHeight - top;
    std::string within;
    std::string nights;
    std::string separators;
    for (const BreakBand& band : bands) {
      const int width = band.to - band.from;
      (band.kind == BreakKind::kNight ? nights : within) +=
          "M" + std::to_string(layout_.plotLeft + band.from) + " " + fixed(top) + "h" +
          std::to_string(width) + "v" + fixed(height) + "h-" + std::to_string(width) + "z";
      if (band.kind == BreakKind::kNight) {
        separators +=
            "M" + fixed(layout_.plotLeft + band.separator) + " " + fixed(top) + "v" + fixed(height);
      }
    }
    if (!within.empty()) {
      out_.write("<path d=\"" + within + "\" fill=\"" + kDayBreakFill +
                 "\" shape-rendering=\"crispEdges\"/>\n");
    }
    if (!nights.empty()) {
      out_.write("<path d=\"" + nights + "\" fill=\"" + kNightFill +
                 "\" shape-rendering=\"crispEdges\"/>\n");
      out_.write("<path d=\"" + separators + "\" stroke=\"" + kDaySeparator +
                 "\" stroke-width=\"1\" fill=\"none\"/>\n");
    }
  }

  void timeAxis() {
    std::string grid;
    const double bottom = layout_.volumeTop + layout_.volumeHeight;
    for (const AxisTick& tick : timeAxisTicks(picture_.axis, layout_.columns)) {
      const double at = layout_.plotLeft + tick.position;
      grid += "M" + fixed(at) + " " + fixed(layout_.priceTop) + "V" + fixed(bottom + 4);
      // Labels are centred on their tick: one that would run off the
      // picture is left out.
      const double halfWidth = 3.5 * static_cast<double>(tick.label.size());
      if (at - halfWidth >= 0 && at + halfWidth <= layout_.size.width) {
        text(at, bottom + 17, tick.label, "middle");
      }
    }
    out_.write("<path d=\"" + grid + "\" stroke=\"#e0e0e0\" stroke-width=\"1\" fill=\"none\"/>\n");
    text(layout_.plotLeft + layout_.columns / 2.0, bottom + 34, picture_.clock, "middle",
         "fill=\"#606060\"");
  }

  // Each interval's volume as a bar over its time: over the runs it
  // overlaps where the gaps are collapsed, so that a bar across a gap is
  // drawn on either side of it at the same height.
  // Bars above the axis's top (a day's auctions, say) are drawn to it, in a
  // darker fill, and labelled with their sums where the labels do not meet.
  void volumeBars() {
    const std::int64_t highest = picture_.volumeTop;
    const double base = layout_.volumeTop + layout_.volumeHeight;
    const TimeAxis& axis = picture_.axis;
    const bool middle = layout_.volumeHeight >= 40;
    if (middle) {
      out_.write("<path d=\"M" + fixed(layout_.plotLeft) + " " +
                 fixed(base - layout_.volumeHeight / 2.0) + "H" +
                 fixed(layout_.plotLeft + layout_.columns) +
                 "\" stroke=\"#e0e0e0\" stroke-width=\"1\" fill=\"none\"/>\n");
    }
    std::string bars;
    std::string clipped;
    std::string labels;
    double labelsEnd = 0;  // the right edge of the last label, from the plot's left
    std::size_t run = 0;
    for (const VolumeBar& bar : picture_.bars) {
      if (bar.volume <= 0 || highest <= 0) continue;
      const bool over = bar.volume > highest;
      const double height = over ? layout_.volumeHeight
                                 : static_cast<double>(bar.volume) / static_cast<double>(highest) *
                                       layout_.volumeHeight;
      bool labelled = !over;
      const std::int64_t end = bar.start + picture_.barSeconds;
      const std::string title = "<title>" + intervalText(picture_.barSeconds) + " from " +
                                clockText(static_cast<std::int32_t>(bar.start)) + ": volume " +
                                std::to_string(bar.volume) + "</title>";
      while (run + 1 < axis.runs.size() &&
             axis.start(axis.runs[run]) + axis.seconds(axis.runs[run]) <= bar.start) {
        ++run;
      }
      for (std::size_t r = run; r < axis.runs.size(); ++r) {
        const AxisRun& at = axis.runs[r];
        const std::int64_t runStart = axis.start(at);
        const std::int64_t runEnd = runStart + axis.seconds(at);
        if (runStart >= end) break;
        if (runEnd <= bar.start) continue;
        double from = axis.edge(at, std::max(bar.start, runStart));
        const double to = axis.edge(at, std::min(end, runEnd));
        // A run's last trade may fall at the very start of its interval, whose
        // share of the run is then a sliver: a bar is a pixel wide at least.
        const double width = std::max(to - from, 1.0);
        from = std::min(from, layout_.columns - width);
        (over ? clipped : bars) += "<rect x=\"" + fixed(layout_.plotLeft + from) + "\" y=\"" +
                                   fixed(base - height) + "\" width=\"" + fixed(width) +
                                   "\" height=\"" + fixed(height) + "\">" + title + "</rect>";
        if (!labelled) {
          labelled = true;
          const std::string sum = shortNumber(static_cast<double>(bar.volume), 0);
          const double left = std::min(from + width + 2, layout_.columns - textWidth(sum));
          if (left >= labelsEnd) {
            labels += "<text x=\"" + fixed(layout_.plotLeft + left) + "\" y=\"" +
                      fixed(layout_.volumeTop + 9) + "\">" + xmlText(sum) + "</text>";
            labelsEnd = left + textWidth(sum) + 4;
          }
        }
      }
    }
    out_.write("<g fill=\"#7a8794\" shape-rendering=\"crispEdges\">" + bars + "</g>\n");
    if (!clipped.empty()) {
      out_.write("<g fill=\"#3d4852\" shape-rendering=\"crispEdges\">" + clipped + "</g>\n");
      out_.write("<g font-size=\"10\" fill=\"#3d4852\">" + labels + "</g>\n");
    }
    out_.write("<path d=\"M" + fixed(layout_.plotLeft) + " " + fixed(base) + "H" +
               fixed(layout_.plotLeft + layout_.columns) +
               "\" stroke=\"#a0a0a0\" stroke-width=\"1\" fill=\"none\"/>\n");
    text(layout_.plotLeft - 6, layout_.volumeTop + 8, shortNumber(static_cast<double>(highest), 0),
         "end");
    if (middle) {
      text(layout_.plotLeft - 6, base - layout_.volumeHeight / 2.0 + 4,
           shortNumber(static_cast<double>(highest) / 2, highest % 2 != 0 ? 1 : 0), "end");
    }
    text(layout_.plotLeft - 6, base, "0", "end");
    text(layout_.plotLeft, layout_.volumeTop - 5, barIntervalText(picture_.barSeconds), "start",
         "fill=\"#606060\"");
  }

  // The line in paths of a bounded length, as renderers limit the length of
  // an attribute; round ends and joins make the paths meet without a seam.
  void priceLine() {
    constexpr std::size_t kPointsPerPath = 10000;
    std::string path;
    std::size_t points = 0;
    const auto flush = [&] {
      if (path.empty()) return;
      out_.write("<path d=\"" + path +
                 "\" fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"1.5\" "
                 "stroke-linejoin=\"round\" stroke-linecap=\"round\"/>\n");
      path.clear();
      points = 0;
    };
    const auto point = [&](char command, const PricePoint& at) {
      path += command;
      path += fixed(pointX(at.time)) + " " + fixed(y(at.price));
      ++points;
    };
    std::string dots;  // trades alone between two breaks
    for (const std::vector<PricePoint>& piece : picture_.pieces) {
      if (piece.size() == 1) {
        dots += "<circle cx=\"" + fixed(pointX(piece[0].time)) + "\" cy=\"" +
                fixed(y(piece[0].price)) + "\" r=\"2\"/>";
        continue;
      }
      point('M', piece.front());
      for (std::size_t i = 1; i < piece.size(); ++i) {
        if (points >= kPointsPerPath) {
          flush();
          point('M', piece[i - 1]);
        }
        point('L', piece[i]);
      }
    }
    flush();
    if (!dots.empty()) out_.write("<g fill=\"#1f5fa8\">" + dots + "</g>\n");
  }

  dump::OutputBuffer& out_;
  const ChartPicture& picture_;
  const ChartLayout& layout_;
};

}  // namespace

void writeSvgChart(dump::OutputBuffer& out, const ChartPicture& picture) {
  SvgWriter(out, picture).write();
}

}  // namespace chart
