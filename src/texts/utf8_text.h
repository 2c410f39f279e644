// UTF-8 as the programs check it. File names are any bytes; the outputs that
// promise UTF-8 must be UTF-8 all the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dump {

// U+FFFD, which stands for bytes that are not UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xef\xbf\xbd";

// The length (1 to 4) of the well-formed UTF-8 character at the start of
// `text`, with its code point in `code`; 0 where the first byte starts none:
// a continuation byte, an overlong form, a surrogate, a code past U+10FFFF,
// a sequence cut short.
std::size_t utf8Character(std::string_view text, char32_t& code);

// A file name (any bytes) as UTF-8 text that tells names apart, taken a
// path component (between slashes) at a time: a component that is UTF-8 is
// itself; one that is not but is valid GBK, as Chinese Windows writes names,
// is its GBK characters; any other keeps its UTF-8 characters, writes each
// byte that starts none as \xNN (two lower-case hex digits) and a backslash
// as \\, so that no two such components read the same.
std::string nameText(std::string_view name);

// Whether nameText(name) is the name itself: a name that is UTF-8 throughout.
bool nameIsItsText(std::string_view name);

}  // namespace dump
