// Every Chinese text the program prints, as GBK (code page 936) bytes. The
// source stays ASCII so no compiler or editor re-encodes these; the comment on
// each line gives the text the bytes spell.
#pragma once

#include <string_view>

namespace dump::gbk {

using namespace std::string_view_literals;

// Summary lines and record line.
inline constexpr auto kFileSize = "\xce\xc4\xbc\xfe\xb4\xf3\xd0\xa1\xca\xc7"sv;  // 文件大小是
inline constexpr auto kTickTotal =
    "\xb7\xd6\xb1\xca\xca\xfd\xbe\xdd\xb9\xb2\xd3\xd0"sv;                   // 分笔数据共有
inline constexpr auto kRecordCount = "\xb9\xb2\xd3\xd0\xbc\xc7\xc2\xbc"sv;  // 共有记录
inline constexpr auto kOrdinalBefore = "\xb5\xda"sv;                        // 第
inline constexpr auto kOrdinalAfter = "\xcc\xf5"sv;                         // 条
inline constexpr auto kPrice = "\xbc\xdb\xb8\xf1\xca\xc7"sv;                // 价格是
inline constexpr auto kVolume = "\xb3\xc9\xbd\xbb\xca\xfd\xc1\xbf"sv;       // 成交数量

// Error messages.
inline constexpr auto kCannotOpen =
    "\xce\xde\xb7\xa8\xb4\xf2\xbf\xaa\xce\xc4\xbc\xfe"sv;  // 无法打开文件
inline constexpr auto kCannotStat =
    "\xce\xde\xb7\xa8\xb6\xc1\xc8\xa1\xce\xc4\xbc\xfe\xd7\xb4\xcc\xac"sv;  // 无法读取文件状态
inline constexpr auto kNotRegularFile =
    "\xb2\xbb\xca\xc7\xc6\xd5\xcd\xa8\xce\xc4\xbc\xfe"sv;  // 不是普通文件
inline constexpr auto kCannotAllocate =
    "\xce\xde\xb7\xa8\xb7\xd6\xc5\xe4\xc4\xda\xb4\xe6"sv;  // 无法分配内存
inline constexpr auto kShortRead =
    "\xb6\xc1\xc8\xa1\xce\xc4\xbc\xfe\xb2\xbb\xcd\xea\xd5\xfb"sv;  // 读取文件不完整
inline constexpr auto kTooShortForHeader =
    "\xce\xc4\xbc\xfe\xcc\xab\xb6\xcc\xa3\xac\xc8\xdd\xb2\xbb\xcf\xc2\xce\xc4\xbc\xfe\xcd\xb7"sv;  // 文件太短，容不下文件头
inline constexpr auto kFewerRecordsThanCounted =
    "\xce\xc4\xbc\xfe\xc9\xf9\xb3\xc6\xb5\xc4\xbc\xc7\xc2\xbc\xca\xfd\xb6\xe0\xd3\xda\xce\xc4\xbc\xfe\xcb\xf9\xba\xac"sv;  // 文件声称的记录数多于文件所含
inline constexpr auto kWriteFailed =
    "\xd0\xb4\xc8\xeb\xb1\xea\xd7\xbc\xca\xe4\xb3\xf6\xca\xa7\xb0\xdc"sv;  // 写入标准输出失败

// Pieces of the error messages.
inline constexpr auto kBytes = "\xd7\xd6\xbd\xda"sv;            // 字节
inline constexpr auto kRecords = "\xcc\xf5\xbc\xc7\xc2\xbc"sv;  // 条记录
inline constexpr auto kExpected = "\xd3\xa6\xd3\xd0"sv;         // 应有
inline constexpr auto kActual = "\xca\xb5\xd3\xd0"sv;           // 实有
inline constexpr auto kComma = "\xa3\xac"sv;                    // ，

}  // namespace dump::gbk
