// Every Chinese text the programs print, spelt in GBK (code page 936), which
// the dump prints, and in UTF-8, which tickcat can print instead. The source
// stays ASCII so no compiler or editor re-encodes these; the comment on each
// gives the text the bytes spell.
#pragma once

#include <string_view>

namespace dump {

using namespace std::string_view_literals;

// Holds each fixed text twice, as its GBK bytes and as its UTF-8 bytes, and turns a choice of
// encoding into one flat table of views. Code that prints can then take a ProgramTexts and read
// its fields without asking which encoding or language it has. programTexts picks one half of
// every pair, while the English table is written out by hand in the same struct and
// englishMessages only relabels it. Everything is constexpr and the views point at string
// literals, so a table can be copied or kept for the whole run without owning anything.
struct Spelling {
  // These texts take two bytes a character here and three in utf8: the five characters of
  // kFileSize are 10 bytes against 15. A size() is therefore neither a character count nor the
  // same in both halves.
  std::string_view gbk;
  std::string_view utf8;
};

namespace text {

// Summary lines and record line.
// 文件大小是
inline constexpr Spelling kFileSize{
    "\xce\xc4\xbc\xfe\xb4\xf3\xd0\xa1\xca\xc7"sv,
    "\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xa7\xe5\xb0\x8f\xe6\x98\xaf"sv};
// 分笔数据共有
inline constexpr Spelling kTickTotal{
    "\xb7\xd6\xb1\xca\xca\xfd\xbe\xdd\xb9\xb2\xd3\xd0"sv,
    "\xe5\x88\x86\xe7\xac\x94\xe6\x95\xb0\xe6\x8d\xae\xe5\x85\xb1\xe6\x9c\x89"sv};
// 共有记录
inline constexpr Spelling kRecordCount{"\xb9\xb2\xd3\xd0\xbc\xc7\xc2\xbc"sv,
                                       "\xe5\x85\xb1\xe6\x9c\x89\xe8\xae\xb0\xe5\xbd\x95"sv};
// 第
inline constexpr Spelling kOrdinalBefore{"\xb5\xda"sv, "\xe7\xac\xac"sv};
// 条
inline constexpr Spelling kOrdinalAfter{"\xcc\xf5"sv, "\xe6\x9d\xa1"sv};
// 价格是
inline constexpr Spelling kPrice{"\xbc\xdb\xb8\xf1\xca\xc7"sv,
                                 "\xe4\xbb\xb7\xe6\xa0\xbc\xe6\x98\xaf"sv};
// 成交数量
inline constexpr Spelling kVolume{"\xb3\xc9\xbd\xbb\xca\xfd\xc1\xbf"sv,
                                  "\xe6\x88\x90\xe4\xba\xa4\xe6\x95\xb0\xe9\x87\x8f"sv};

// Error messages.
// 无法打开文件
inline constexpr Spelling kCannotOpen{
    "\xce\xde\xb7\xa8\xb4\xf2\xbf\xaa\xce\xc4\xbc\xfe"sv,
    "\xe6\x97\xa0\xe6\xb3\x95\xe6\x89\x93\xe5\xbc\x80\xe6\x96\x87\xe4\xbb\xb6"sv};
// 无法读取文件状态
inline constexpr Spelling kCannotStat{
    "\xce\xde\xb7\xa8\xb6\xc1\xc8\xa1\xce\xc4\xbc\xfe\xd7\xb4\xcc\xac"sv,
    "\xe6\x97\xa0\xe6\xb3\x95\xe8\xaf\xbb\xe5\x8f\x96\xe6\x96\x87\xe4\xbb\xb6\xe7\x8a\xb6\xe6\x80\x81"sv};
// 不是普通文件
inline constexpr Spelling kNotRegularFile{
    "\xb2\xbb\xca\xc7\xc6\xd5\xcd\xa8\xce\xc4\xbc\xfe"sv,
    "\xe4\xb8\x8d\xe6\x98\xaf\xe6\x99\xae\xe9\x80\x9a\xe6\x96\x87\xe4\xbb\xb6"sv};
// 无法读取文件
inline constexpr Spelling kCannotRead{
    "\xce\xde\xb7\xa8\xb6\xc1\xc8\xa1\xce\xc4\xbc\xfe"sv,
    "\xe6\x97\xa0\xe6\xb3\x95\xe8\xaf\xbb\xe5\x8f\x96\xe6\x96\x87\xe4\xbb\xb6"sv};
// 无法分配内存
inline constexpr Spelling kCannotAllocate{
    "\xce\xde\xb7\xa8\xb7\xd6\xc5\xe4\xc4\xda\xb4\xe6"sv,
    "\xe6\x97\xa0\xe6\xb3\x95\xe5\x88\x86\xe9\x85\x8d\xe5\x86\x85\xe5\xad\x98"sv};
// 读取文件不完整
inline constexpr Spelling kShortRead{
    "\xb6\xc1\xc8\xa1\xce\xc4\xbc\xfe\xb2\xbb\xcd\xea\xd5\xfb"sv,
    "\xe8\xaf\xbb\xe5\x8f\x96\xe6\x96\x87\xe4\xbb\xb6\xe4\xb8\x8d\xe5\xae\x8c\xe6\x95\xb4"sv};
// 文件太短，容不下文件头
inline constexpr Spelling kTooShortForHeader{
    "\xce\xc4\xbc\xfe\xcc\xab\xb6\xcc\xa3\xac\xc8\xdd\xb2\xbb\xcf\xc2\xce\xc4\xbc\xfe\xcd\xb7"sv,
    "\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xaa\xe7\x9f\xad\xef\xbc\x8c\xe5\xae\xb9\xe4\xb8\x8d\xe4\xb8\x8b\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xb4"sv};
// 文件声称的记录数多于文件所含
inline constexpr Spelling kFewerRecordsThanCounted{
    "\xce\xc4\xbc\xfe\xc9\xf9\xb3\xc6\xb5\xc4\xbc\xc7\xc2\xbc\xca\xfd\xb6\xe0\xd3\xda\xce\xc4\xbc\xfe\xcb\xf9\xba\xac"sv,
    "\xe6\x96\x87\xe4\xbb\xb6\xe5\xa3\xb0\xe7\xa7\xb0\xe7\x9a\x84\xe8\xae\xb0\xe5\xbd\x95\xe6\x95\xb0\xe5\xa4\x9a\xe4\xba\x8e\xe6\x96\x87\xe4\xbb\xb6\xe6\x89\x80\xe5\x90\xab"sv};
// 文件在计数之外另有记录
inline constexpr Spelling kRecordsPastCount{
    "\xce\xc4\xbc\xfe\xd4\xda\xbc\xc6\xca\xfd\xd6\xae\xcd\xe2\xc1\xed\xd3\xd0\xbc\xc7\xc2\xbc"sv,
    "\xe6\x96\x87\xe4\xbb\xb6\xe5\x9c\xa8\xe8\xae\xa1\xe6\x95\xb0\xe4\xb9\x8b\xe5\xa4\x96\xe5\x8f\xa6\xe6\x9c\x89\xe8\xae\xb0\xe5\xbd\x95"sv};
// 文件被截短，从头读起
inline constexpr Spelling kFileTruncated{
    "\xce\xc4\xbc\xfe\xb1\xbb\xbd\xd8\xb6\xcc\xa3\xac\xb4\xd3\xcd\xb7\xb6\xc1\xc6\xf0"sv,
    "\xe6\x96\x87\xe4\xbb\xb6\xe8\xa2\xab\xe6\x88\xaa\xe7\x9f\xad\xef\xbc\x8c\xe4\xbb\x8e\xe5\xa4\xb4\xe8\xaf\xbb\xe8\xb5\xb7"sv};
// 文件已被替换，从头读新文件
inline constexpr Spelling kFileReplaced{
    "\xce\xc4\xbc\xfe\xd2\xd1\xb1\xbb\xcc\xe6\xbb\xbb\xa3\xac\xb4\xd3\xcd\xb7\xb6\xc1\xd0\xc2\xce\xc4\xbc\xfe"sv,
    "\xe6\x96\x87\xe4\xbb\xb6\xe5\xb7\xb2\xe8\xa2\xab\xe6\x9b\xbf\xe6\x8d\xa2\xef\xbc\x8c\xe4\xbb\x8e\xe5\xa4\xb4\xe8\xaf\xbb\xe6\x96\xb0\xe6\x96\x87\xe4\xbb\xb6"sv};
// 写入标准输出失败
inline constexpr Spelling kWriteFailed{
    "\xd0\xb4\xc8\xeb\xb1\xea\xd7\xbc\xca\xe4\xb3\xf6\xca\xa7\xb0\xdc"sv,
    "\xe5\x86\x99\xe5\x85\xa5\xe6\xa0\x87\xe5\x87\x86\xe8\xbe\x93\xe5\x87\xba\xe5\xa4\xb1\xe8\xb4\xa5"sv};

// Pieces of the error messages.
// 字节
inline constexpr Spelling kBytes{"\xd7\xd6\xbd\xda"sv, "\xe5\xad\x97\xe8\x8a\x82"sv};
// 条记录
inline constexpr Spelling kRecords{"\xcc\xf5\xbc\xc7\xc2\xbc"sv,
                                   "\xe6\x9d\xa1\xe8\xae\xb0\xe5\xbd\x95"sv};
// 应有
inline constexpr Spelling kExpected{"\xd3\xa6\xd3\xd0"sv, "\xe5\xba\x94\xe6\x9c\x89"sv};
// 实有
inline constexpr Spelling kActual{"\xca\xb5\xd3\xd0"sv, "\xe5\xae\x9e\xe6\x9c\x89"sv};
// ，
inline constexpr Spelling kComma{"\xa3\xac"sv, "\xef\xbc\x8c"sv};

}  // namespace text

// programTexts tests for kGbk alone, so a further enumerator would get the UTF-8 spellings until
// its choice is extended.
enum class Encoding { kGbk, kUtf8 };

// The texts in one encoding.
struct ProgramTexts {
  // Kept with the texts so that whoever holds a table also knows which encoding goes with it. The
  // words can't tell: the two English tables differ in this field only.
  Encoding encoding;
  // From here to volume the fields belong to the dump's own lines. The English tables leave these
  // seven empty, so a line built from them there would lose its words without any error.
  std::string_view fileSize;                 // 文件大小是
  std::string_view tickTotal;                // 分笔数据共有
  std::string_view recordCount;              // 共有记录
  std::string_view ordinalBefore;            // 第
  std::string_view ordinalAfter;             // 条
  std::string_view price;                    // 价格是
  std::string_view volume;                   // 成交数量
  // No message ends in a space, neither "cannot open" nor "not a regular file:", so code that puts
  // a name after one has to supply the separator.
  std::string_view cannotOpen;               // 无法打开文件
  std::string_view cannotStat;               // 无法读取文件状态
  std::string_view notRegularFile;           // 不是普通文件
  std::string_view cannotRead;               // 无法读取文件
  std::string_view cannotAllocate;           // 无法分配内存
  std::string_view shortRead;                // 读取文件不完整
  // The case in which tickfile::readHeader returns nothing: a file under 684 bytes, such as one of
  // 683.
  std::string_view tooShortForHeader;        // 文件太短，容不下文件头
  // The header's count exceeds what tickfile::recordsPresent finds. A file of 724 bytes has room
  // for (724 - 684) / 20 = 2 records, so a count of 3 falls here.
  std::string_view fewerRecordsThanCounted;  // 文件声称的记录数多于文件所含
  std::string_view writeFailed;              // 写入标准输出失败
  // The opposite mismatch: the same 724 bytes with a count of 1 leave one whole record beyond the
  // count.
  std::string_view recordsPastCount;         // 文件在计数之外另有记录
  std::string_view fileTruncated;            // 文件被截短，从头读起
  std::string_view fileReplaced;             // 文件已被替换，从头读新文件
  std::string_view bytes;                    // 字节
  std::string_view records;                  // 条记录
  // Separate from bytes for the sake of English, which needs "1 byte" but "0 bytes" and "2 bytes".
  // The Chinese word does not change with the number, so programTexts fills both fields from
  // kBytes, and oneRecord likewise from kRecords.
  std::string_view oneByte;                  // 字节, after a 1
  std::string_view oneRecord;                // 条记录, after a 1
  std::string_view expected;                 // 应有
  std::string_view actual;                   // 实有
  // Brings its own spacing: the Chinese mark is a single full-width character, the English one is
  // ", " with the space included. A space added after it would show up doubled in English.
  std::string_view comma;                    // ，
};

// Selects and never converts: both spellings already exist as bytes, so no iconv or Windows call
// is needed and the table can be built at compile time.
constexpr ProgramTexts programTexts(Encoding encoding) {
  const auto in = [encoding](Spelling spelling) {
    return encoding == Encoding::kGbk ? spelling.gbk : spelling.utf8;
  };
  using namespace text;
  // Designated initializers must follow the order in which the fields are declared, here and in
  // kEnglishMessages. A new field needs an entry in both, since one left out compiles and is just
  // an empty view.
  return {
      .encoding = encoding,
      .fileSize = in(kFileSize),
      .tickTotal = in(kTickTotal),
      .recordCount = in(kRecordCount),
      .ordinalBefore = in(kOrdinalBefore),
      .ordinalAfter = in(kOrdinalAfter),
      .price = in(kPrice),
      .volume = in(kVolume),
      .cannotOpen = in(kCannotOpen),
      .cannotStat = in(kCannotStat),
      .notRegularFile = in(kNotRegularFile),
      .cannotRead = in(kCannotRead),
      .cannotAllocate = in(kCannotAllocate),
      .shortRead = in(kShortRead),
      .tooShortForHeader = in(kTooShortForHeader),
      .fewerRecordsThanCounted = in(kFewerRecordsThanCounted),
      .writeFailed = in(kWriteFailed),
      .recordsPastCount = in(kRecordsPastCount),
      .fileTruncated = in(kFileTruncated),
      .fileReplaced = in(kFileReplaced),
      .bytes = in(kBytes),
      .records = in(kRecords),
      .oneByte = in(kBytes),
      .oneRecord = in(kRecords),
      .expected = in(kExpected),
      .actual = in(kActual),
      .comma = in(kComma),
  };
}

// Being inline, each table is one object shared by all the sources that include this header, and
// being constexpr, it is ready before any code runs at start-up.
inline constexpr ProgramTexts kGbkTexts = programTexts(Encoding::kGbk);
inline constexpr ProgramTexts kUtf8Texts = programTexts(Encoding::kUtf8);

// The messages in English, for the Python package's exceptions, which Python
// users read beside Python's own. The dump's texts have no English form.
inline constexpr ProgramTexts kEnglishMessages{
    .encoding = Encoding::kUtf8,
    .fileSize = "",
    .tickTotal = "",
    .recordCount = "",
    .ordinalBefore = "",
    .ordinalAfter = "",
    .price = "",
    .volume = "",
    .cannotOpen = "cannot open",
    .cannotStat = "cannot read the status of",
    .notRegularFile = "not a regular file:",
    .cannotRead = "cannot read",
    .cannotAllocate = "cannot allocate memory for",
    .shortRead = "short read of",
    .tooShortForHeader = "file too short to hold its header:",
    .fewerRecordsThanCounted = "file counts more records than it holds:",
    .writeFailed = "cannot write standard output",
    .recordsPastCount = "file holds records past its count:",
    .fileTruncated = "file truncated, read from its start:",
    .fileReplaced = "file replaced, the new one read from its start:",
    .bytes = "bytes",
    .records = "records",
    .oneByte = "byte",
    .oneRecord = "record",
    .expected = "expected",
    .actual = "actual",
    .comma = ", ",
};

// The English messages, names shown as a console of `encoding` shows them:
// tickcat's, where it prints no text of the dump's.
constexpr ProgramTexts englishMessages(Encoding encoding) {
  // A copy, because the constant itself can't be changed; it duplicates pointers and lengths, not
  // the characters.
  ProgramTexts texts = kEnglishMessages;
  // Changing the label alone is enough: the English words are ASCII, whose bytes are the same in
  // GBK and in UTF-8.
  texts.encoding = encoding;
  return texts;
}
// Only GBK needs a second table, as kEnglishMessages already carries kUtf8.
inline constexpr ProgramTexts kEnglishGbkMessages = englishMessages(Encoding::kGbk);

}  // namespace dump
