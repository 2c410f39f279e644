// tickcat: prints tick files as the dump's text, as CSV, or checked in bulk;
// or draws one as a chart.
#include <cstdio>
#include <new>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "dump/local_time.h"
#include "texts/output_buffer.h"
#include "tickcat/tickcat_run.h"

int main(int argc, char** argv) {
  using Action = tickcat::ParsedCommandLine::Action;
  try {
    const tickcat::ParsedCommandLine parsed = tickcat::parseCommandLine(argc, argv);
    if (parsed.action == Action::kUsageError) {
      std::fprintf(stderr,
                   "tickcat: %s\nUsage: tickcat [OPTION]... FILE...\n"
                   "Try 'tickcat --help' for more.\n",
                   parsed.problem.c_str());
      return tickcat::kExitUsage;
    }
    dump::FileSink sink(stdout);
    if (parsed.action != Action::kRun) {
      const std::string text = parsed.action == Action::kHelp
                                   ? std::string(tickcat::kUsage)
                                   : std::string("tickcat " TICKDUMP_VERSION "\n");
      return tickcat::printText(text, parsed.options, sink, stderr);
    }
#ifdef _WIN32
    // CSV is the same bytes on every platform, LF line ends included; the
    // text keeps the console's CR LF, as tickdump prints it.
    if (parsed.options.format != tickcat::Format::kText) _setmode(_fileno(stdout), _O_BINARY);
#endif
    dump::initialiseTimeZone();
    dump::OutputBuffer out(sink);
    return tickcat::runTickcat(parsed.options, out, stderr);
  } catch (const std::bad_alloc&) {
    // Outside any file's run, which reports its own: the command line's, in
    // the language of the text format's messages, the default.
    const dump::ProgramTexts& texts =
        tickcat::defaultEncoding() == dump::Encoding::kUtf8 ? dump::kUtf8Texts : dump::kGbkTexts;
    std::fprintf(stderr, "tickcat: %.*s\n", static_cast<int>(texts.cannotAllocate.size()),
                 texts.cannotAllocate.data());
    return 1;
  }
}
