// The chart of a tick file as tickcat --format=svg draws it, but with a line
// through every record instead of each column's four points; the tests render
// both and compare the pictures. Usage: svg_every_point WIDTHxHEIGHT FILE
#include <algorithm>
#include <cstdio>
#include <vector>

#include "input_file.h"
#include "output_buffer.h"
#include "svg_chart.h"
#include "tick_walk.h"

namespace {

class EveryPoint final : public tickio::RecordVisitor {
 public:
  explicit EveryPoint(tickcat::ChartRecords& chart) : chart_(chart) {}
  void records(tickfile::Bytes records, std::uint64_t first) override {
    chart_.records(records, first);
    for (std::size_t i = 0; i < records.size() / tickfile::kRecordSize; ++i) {
      const auto record = tickfile::readRecordInRun(records, i);
      if (record && tickcat::ChartRecords::drawable(*record)) {
        points.push_back({record->time, record->price});
      }
    }
  }
  std::vector<tickcat::PricePoint> points;

 private:
  tickcat::ChartRecords& chart_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto size = argc == 3 ? tickcat::parseChartSize(argv[1]) : std::nullopt;
  if (!size) {
    std::fprintf(stderr, "usage: svg_every_point WIDTHxHEIGHT FILE\n");
    return 64;
  }
  tickio::InputFile file;
  tickio::FileStatus status;
  if (file.open(argv[2]) != 0 || file.examine(status) != 0 || !status.regular) {
    std::fprintf(stderr, "svg_every_point: cannot read %s\n", argv[2]);
    return 1;
  }
  std::vector<unsigned char> buffer(tickio::kReadBufferSize);
  tickio::FileInput input(file, buffer);
  tickcat::ChartRecords chart(*size);
  EveryPoint every(chart);
  const tickio::WalkResult walk = tickio::walkTickFile(input, status.size, every);

  tickcat::ChartPicture picture = tickcat::chartOf(argv[2], walk, chart, *size);
  std::stable_sort(every.points.begin(), every.points.end(),
                   [](const auto& a, const auto& b) { return a.time < b.time; });
  picture.pieces = tickcat::lineOfPoints(every.points, picture.axis);
  dump::FileSink sink(stdout);
  dump::OutputBuffer out(sink);
  tickcat::writeSvgChart(out, picture);
  return out.close() ? 0 : 1;
}
