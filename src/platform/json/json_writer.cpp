/*
 * Builds compact JSON by appending to a single string, without an intermediate tree. Names and
 * text values pass through appendQuoted(), which copies runs of plain bytes at once and treats the
 * others singly. The member methods of ObjectWriter call startMember() first and then add the
 * value. Between calls the buffer holds an object that is still open, and finish() closes it.
 */
#include "platform/json/json_writer.h"

#include <array>
#include <charconv>

#include "platform/utf8.h"

namespace nas::json {

namespace {

// Bytes a text can carry as they are: printable ASCII but quote, backslash
// and the three characters kept out of HTML, plus 0x7F.
constexpr std::array<bool, 256> kPlain = [] {
  // Starts all false, so control bytes and bytes from 0x80 up stop a run and are looked at singly.
  std::array<bool, 256> table{};
  for (int c = 0x20; c <= 0x7F; ++c) table[c] = true;
  for (unsigned char c : std::string_view("\"\\<>&")) table[c] = false;
  return table;
}();

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the text and two quotes; escapes may still make the string grow.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && kPlain[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p >= end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t length = utf8::sequenceLength(p, end);
      if (length == 0) {
        out.append("\\ufffd");
        // Only one byte is given up, so a valid character right behind it survives.
        ++p;
      } else if (length == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
      } else {
        out.append(reinterpret_cast<const char*>(p), length);
        p += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:  // other control characters and < > &
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
    ++p;
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

void ObjectWriter::startMember(std::string_view name) {
  // A size of 1 means only the opening brace is there, so the first member gets no comma.
  if (out_.size() > 1) out_.push_back(',');
  appendQuoted(out_, name);
  out_.push_back(':');
}

ObjectWriter& ObjectWriter::text(std::string_view name, std::string_view value) {
  startMember(name);
  appendQuoted(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view name, std::int64_t value) {
  startMember(name);
  // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
  // of room.
  char digits[24];
  auto [stop, error] = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, stop);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view name, bool value) {
  startMember(name);
  out_.append(value ? "true" : "false");
  return *this;
}

// Nothing is checked or escaped, so the caller must pass one complete JSON value; an empty view
// would leave the name without a value.
ObjectWriter& ObjectWriter::rawJson(std::string_view name, std::string_view json) {
  startMember(name);
  out_.append(json);
  return *this;
}

std::string ObjectWriter::finish() {
  out_.push_back('}');
  std::string finished = std::move(out_);
  // Not `out_ = "{"`: GCC 12 reports a false -Wrestrict on assigning a short
  // literal to a moved-from string in an optimised build (GCC bug 105329).
  out_.assign(1, '{');
  return finished;
}

}  // namespace nas::json
