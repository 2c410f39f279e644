// tickcat: prints tick files as the dump's text, as CSV, or checked in bulk;
// or draws one as a chart.
#include <cstdio>
#include <new>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "local_time.h"
#include "output_buffer.h"
#include "tickcat_run.h"

int main(int argc, char** argv) {
  using Action = tickcat::ParsedCommandLine::Action;
  try {
    const tickcat::ParsedCommandLine parsed = tickcat::parseCommandLine(argc, argv);
    switch (parsed.action) {
      case Action::kHelp:
        std::fputs(tickcat::kUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
      case Action::kVersion:
        std::printf("tickcat %s\n", TICKDUMP_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
      case Action::kUsageError:
        std::fprintf(stderr,
                     "tickcat: %s\nUsage: tickcat [OPTION]... FILE...\n"
                     "Try 'tickcat --help' for more.\n",
                     parsed.problem.c_str());
        return tickcat::kExitUsage;
      case Action::kRun:
        break;
    }
#ifdef _WIN32
    // CSV is the same bytes on every platform, LF line ends included; the
    // text keeps the console's CR LF, as tickdump prints it.
    if (parsed.options.format != tickcat::Format::kText) _setmode(_fileno(stdout), _O_BINARY);
#endif
    dump::initialiseTimeZone();
    dump::FileSink sink(stdout);
    dump::OutputBuffer out(sink);
    return tickcat::runTickcat(parsed.options, out, stderr);
  } catch (const std::bad_alloc&) {
    std::fputs("tickcat: out of memory\n", stderr);
    return 1;
  }
}
