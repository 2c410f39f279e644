// The dump's text of one tick file, as tickdump prints it and tickcat's text
// format repeats it: the size line, the two counts, one line per record, and
// the outcome with its message where the file is damaged or cannot be read.
#pragma once

#include <cstdint>
#include <memory>

#include "texts/messages.h"
#include "texts/output_buffer.h"
#include "texts/program_texts.h"
#include "tickio/tick_walk.h"

namespace dump {

// "文件大小是    : <size>\n"
void printSizeLine(OutputBuffer& out, std::int64_t size, const ProgramTexts& texts = kGbkTexts);

// Everything after the size line, from a walk over the file's bytes.
DumpOutcome dumpText(tickio::TickInput& input, std::uint64_t size, const char* path,
                     const Messages& messages, OutputBuffer& out);

// What dumpText prints of a header (its counts) and of records (a line each),
// for records handed over a batch at a time, as a followed file's are.
std::unique_ptr<tickio::RecordVisitor> textRecords(OutputBuffer& out, const Messages& messages);

}  // namespace dump
