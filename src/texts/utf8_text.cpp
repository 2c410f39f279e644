#include "texts/utf8_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <cerrno>
#include <vector>

namespace dump {

std::size_t utf8Character(std::string_view text, char32_t& code) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  // C0 and C1 could only start overlong forms; F5 and up, codes past U+10FFFF.
  if (lead < 0xc2 || lead > 0xf4) return 0;
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  if (text.size() < length) return 0;
  char32_t value = lead & (length == 4 ? 0x07 : length == 3 ? 0x0f : 0x1f);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xc0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3f);
  }
  const char32_t smallest = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
  if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  code = value;
  return length;
}

namespace {

bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII, as most of a name is, without a call a byte.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t code = 0;
    const std::size_t length = utf8Character(text.substr(i), code);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// `text` read as GBK (code page 936), as UTF-8 in `out`; false where it is
// not valid GBK throughout.
#ifdef _WIN32
bool gbkToUtf8(std::string_view text, std::string& out) {
  if (text.size() > 0x7fffffff) return false;
  const int size = static_cast<int>(text.size());
  const int wide = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (wide <= 0) return false;
  std::vector<wchar_t> units(static_cast<std::size_t>(wide));
  MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, text.data(), size, units.data(), wide);
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, units.data(), wide, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  out.resize(static_cast<std::size_t>(bytes));
  WideCharToMultiByte(CP_UTF8, 0, units.data(), wide, out.data(), bytes, nullptr, nullptr);
  return true;
}
#else
// One converter a thread: opening one costs more than converting a name.
class GbkConverter {
 public:
  GbkConverter() : handle_(iconv_open("UTF-8", "GBK")) {}
  ~GbkConverter() {
    if (usable()) iconv_close(handle_);
  }
  GbkConverter(const GbkConverter&) = delete;
  GbkConverter& operator=(const GbkConverter&) = delete;

  bool convert(std::string_view text, std::string& out) {
    if (!usable()) return false;
    iconv(handle_, nullptr, nullptr, nullptr, nullptr);  // a fresh state
    // A GBK character of one or two bytes is at most three bytes of UTF-8.
    out.resize(text.size() * 3 / 2 + 4);
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* at = out.data();
    std::size_t outLeft = out.size();
    if (iconv(handle_, &in, &inLeft, &at, &outLeft) == static_cast<std::size_t>(-1)) return false;
    if (inLeft != 0) return false;
    out.resize(out.size() - outLeft);
    return true;
  }

 private:
  bool usable() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t handle_;
};

bool gbkToUtf8(std::string_view text, std::string& out) {
  thread_local GbkConverter converter;
  return converter.convert(text, out);
}
#endif

void appendComponent(std::string_view component, std::string& out) {
  if (isUtf8(component)) {
    out.append(component);
    return;
  }
  std::string decoded;
  if (gbkToUtf8(component, decoded) && isUtf8(decoded)) {
    out += decoded;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < component.size();) {
    char32_t code = 0;
    const std::size_t length = utf8Character(component.substr(i), code);
    if (length == 0) {
      const auto byte = static_cast<unsigned char>(component[i]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
      ++i;
    } else if (component[i] == '\\') {
      out += "\\\\";
      ++i;
    } else {
      out.append(component.substr(i, length));
      i += length;
    }
  }
}

}  // namespace

bool nameIsItsText(std::string_view name) { return isUtf8(name); }

std::string nameText(std::string_view name) {
  // UTF-8 throughout, as most names are: every component is itself.
  if (isUtf8(name)) return std::string(name);
  std::string out;
  out.reserve(name.size());
  while (true) {
    const std::size_t slash = name.find('/');
    appendComponent(name.substr(0, slash), out);
    if (slash == std::string_view::npos) break;
    out += '/';
    name.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace dump
