#include "platform/json/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nas::json {
namespace {

constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

bool isSpace(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Bytes that end a bare token (a number, true, false, null): white space and
// every byte that has a meaning of its own in JSON. Everything else, bytes
// of garbage included, belongs to the token.
constexpr std::array<bool, 256> kEndsToken = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c <= 0x20; ++c) table[c] = true;
  for (unsigned char c : std::string_view(",:[]{}\"")) table[c] = true;
  return table;
}();

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

const char* skipSpaceAndCommas(const char* p, const char* end) {
  while (p < end && (isSpace(*p) || *p == ',')) ++p;
  return p;
}

const char* tokenEnd(const char* p, const char* end) {
  while (p < end && !kEndsToken[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool isOpening(char c) { return c == '{' || c == '['; }
bool isClosing(char c) { return c == '}' || c == ']'; }

// The closing quote of a text whose content starts at `p`, or `end` when the
// body ends first. Sets *escaped when the content holds a backslash.
const char* stringEnd(const char* p, const char* end, bool* escaped) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (p + 16 <= end) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash))));
    if (mask == 0) {
      p += 16;
      continue;
    }
    p += std::countr_zero(mask);
    if (*p == '"') return p;
    *escaped = true;
    if (end - p <= 2) return end;
    p += 2;  // the backslash and the byte it escapes
  }
#endif
  while (p < end) {
    if (*p == '"') return p;
    if (*p == '\\') {
      *escaped = true;
      if (end - p <= 2) return end;
      p += 2;
    } else {
      ++p;
    }
  }
  return end;
}

#if defined(__SSE2__)
// Bit i of each mask describes byte i of a 64-byte block.
struct BlockMasks {
  std::uint64_t quote = 0, backslash = 0, opening = 0, closing = 0;
};

BlockMasks classifyBlock(const char* p) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // '[' | 0x20 == '{' and ']' | 0x20 == '}', and no other byte maps there
  const __m128i lowerBit = _mm_set1_epi8(0x20);
  const __m128i opening = _mm_set1_epi8('{');
  const __m128i closing = _mm_set1_epi8('}');
  BlockMasks masks;
  for (int part = 0; part < 4; ++part) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
    __m128i folded = _mm_or_si128(bytes, lowerBit);
    auto bits = [&](__m128i equal) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(equal)))
             << (16 * part);
    };
    masks.quote |= bits(_mm_cmpeq_epi8(bytes, quote));
    masks.backslash |= bits(_mm_cmpeq_epi8(bytes, backslash));
    masks.opening |= bits(_mm_cmpeq_epi8(folded, opening));
    masks.closing |= bits(_mm_cmpeq_epi8(folded, closing));
  }
  return masks;
}

// Bit i set when an odd number of bits at or below i are set: with quote
// positions in, the bytes from an opening quote up to its closing quote.
std::uint64_t prefixXor(std::uint64_t bits) {
  bits ^= bits << 1;
  bits ^= bits << 2;
  bits ^= bits << 4;
  bits ^= bits << 8;
  bits ^= bits << 16;
  bits ^= bits << 32;
  return bits;
}
#endif

// One past the bracket that closes the object or array whose inside starts
// at `p` (outside any text, one level deep), or `end` when the body ends
// first. Brackets of both kinds count alike; texts are skipped, escapes
// included. Skipping big lists is the reader's hot path, so blocks without
// backslashes are done 64 bytes at a time.
const char* containerEnd(const char* p, const char* end) {
  std::size_t depth = 1;
  bool inString = false;
  bool pendingEscape = false;
  while (true) {
#if defined(__SSE2__)
    while (!pendingEscape && p + 64 <= end) {
      BlockMasks masks = classifyBlock(p);
      if (masks.backslash != 0) break;  // escapes: byte by byte below
      std::uint64_t inside = prefixXor(masks.quote) ^ (inString ? ~std::uint64_t{0} : 0);
      inString = (inside >> 63) != 0;
      std::uint64_t opening = masks.opening & ~inside;
      std::uint64_t closing = masks.closing & ~inside;
      // Brackets are sparse in the texts that matter, so walking their bits
      // costs less than counting them without a popcount instruction.
      for (std::uint64_t brackets = opening | closing; brackets != 0; brackets &= brackets - 1) {
        int at = std::countr_zero(brackets);
        if ((opening >> at) & 1) {
          ++depth;
        } else if (--depth == 0) {
          return p + at + 1;
        }
      }
      p += 64;
    }
#endif
    if (p >= end) return end;
    const char* stop = end - p > 64 ? p + 64 : end;
    for (; p < stop; ++p) {
      char c = *p;
      if (inString) {
        if (pendingEscape) {
          pendingEscape = false;
        } else if (c == '\\') {
          pendingEscape = true;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (isOpening(c)) {
        ++depth;
      } else if (isClosing(c) && --depth == 0) {
        return p + 1;
      }
    }
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An optional minus and at least one digit, nothing else.
bool isIntegerLiteral(std::string_view token) {
  if (!token.empty() && token.front() == '-') token.remove_prefix(1);
  if (token.empty()) return false;
  for (char c : token)
    if (!isDigit(c)) return false;
  return true;
}

// The value of a number token, false when the token as a whole is not a
// number or lies beyond the range of a double.
bool numberValue(std::string_view token, double* value) {
  const char* end = token.data() + token.size();
  auto [stop, error] = std::from_chars(token.data(), end, *value, std::chars_format::general);
  return error == std::errc() && stop == end;
}

// An integer literal as a number: beyond +-(2^53-1) it reads as 0.
std::int64_t safeIntegerOfLiteral(std::string_view literal) {
  bool negative = literal.front() == '-';
  if (negative) literal.remove_prefix(1);
  while (literal.size() > 1 && literal.front() == '0') literal.remove_prefix(1);
  if (literal.size() > 16) return 0;
  std::int64_t value = 0;
  for (char c : literal) value = value * 10 + (c - '0');
  if (value > kMaxSafeInteger) return 0;
  return negative ? -value : value;
}

void appendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape starting at `p` (its backslash), or -1.
long unicodeEscape(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  long value = 0;
  for (int i = 2; i < 6; ++i) {
    int digit = hexDigit(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

// Builds Values; a friend of Value so the cursors can mark what they know.
struct Reader {
  // The value starting at `p` (white space already skipped). `after` gets
  // one past its raw text; an object or array is left with its end unknown
  // when `lazyEnd` (and `after` is then not set).
  static Value read(const char* p, const char* end, bool lazyEnd, const char** after) {
    if (p >= end) {
      *after = p;
      return Value();
    }
    switch (*p) {
      case '{':
      case '[': {
        Kind kind = *p == '{' ? Kind::kObject : Kind::kArray;
        if (lazyEnd) return Value(kind, std::string_view(p, end - p), Value::kOpenEnd);
        *after = containerEnd(p + 1, end);
        return Value(kind, std::string_view(p, *after - p));
      }
      case '"': {
        bool escaped = false;
        const char* close = stringEnd(p + 1, end, &escaped);
        std::uint8_t flags = escaped ? Value::kEscaped : 0;
        if (close >= end) {
          *after = end;
          return Value(Kind::kString, std::string_view(p, end - p), flags | Value::kUnterminated);
        }
        *after = close + 1;
        return Value(Kind::kString, std::string_view(p, *after - p), flags);
      }
      default:
        break;
    }
    Kind kind;
    if (*p == 't') {
      kind = Kind::kTrue;
    } else if (*p == 'f') {
      kind = Kind::kFalse;
    } else if (*p == 'n') {
      kind = Kind::kNull;
    } else if (*p == '-' || isDigit(*p)) {
      kind = Kind::kNumber;
    } else {
      *after = p;
      return Value();
    }
    *after = tokenEnd(p + 1, end);
    return Value(kind, std::string_view(p, *after - p));
  }

  static const char* begin(const Value& v) { return v.raw_.data(); }
  static const char* end(const Value& v) { return v.raw_.data() + v.raw_.size(); }

  // Looks `path` up in the object whose opening bracket is at `p`. On
  // success *found is the value and true is returned; otherwise *objectEnd
  // is one past the object (or `end`), so the caller can go on after it.
  static bool resolve(const char* p, const char* end, std::string_view path, Value* found,
                      const char** objectEnd) {
    std::size_t dot = path.find('.');
    bool last = dot == std::string_view::npos;
    std::string_view name = last ? path : path.substr(0, dot);
    std::string_view rest = last ? std::string_view() : path.substr(dot + 1);

    const char* at = p + 1;
    while (true) {
      at = skipSpaceAndCommas(at, end);
      if (at >= end) break;
      if (isClosing(*at)) {
        *objectEnd = at + 1;
        return false;
      }
      if (*at != '"') break;
      bool escaped = false;
      const char* keyClose = stringEnd(at + 1, end, &escaped);
      if (keyClose >= end) {
        at = end;
        break;
      }
      std::string_view key(at + 1, keyClose - at - 1);
      at = skipSpace(keyClose + 1, end);
      if (at >= end || *at != ':') break;
      at = skipSpace(at + 1, end);
      bool matches = escaped ? unescape(key) == name : key == name;
      if (matches) {
        if (last) {
          const char* unused;
          *found = read(at, end, /*lazyEnd=*/true, &unused);
          if (found->present()) return true;
          break;
        }
        if (at < end && *at == '{') {
          if (resolve(at, end, rest, found, &at)) return true;
          continue;
        }
      }
      const char* after;
      if (!read(at, end, /*lazyEnd=*/false, &after).present()) break;
      at = after;
    }
    // Bytes that make no sense (or the end): the object still ends where its
    // brackets say, which is where a caller one level up goes on reading.
    *objectEnd = at >= end ? end : containerEnd(at, end);
    return false;
  }
};

Value Value::parse(std::string_view body) {
  const char* end = body.data() + body.size();
  const char* p = skipSpace(body.data(), end);
  if (p < end && isOpening(*p)) {
    return Value(*p == '{' ? Kind::kObject : Kind::kArray, std::string_view(p, end - p));
  }
  const char* after;
  return Reader::read(p, end, /*lazyEnd=*/false, &after);
}

Value Value::readAt(std::string_view body, std::size_t at, std::size_t* end) {
  const char* bodyEnd = body.data() + body.size();
  const char* p = skipSpace(body.data() + std::min(at, body.size()), bodyEnd);
  const char* after;
  Value value = Reader::read(p, bodyEnd, /*lazyEnd=*/false, &after);
  *end = static_cast<std::size_t>(after - body.data());
  return value;
}

std::string_view Value::raw() const {
  if (flags_ & kOpenEnd) {
    const char* end = containerEnd(raw_.data() + 1, raw_.data() + raw_.size());
    return std::string_view(raw_.data(), end - raw_.data());
  }
  return raw_;
}

std::string_view Value::stringContent() const {
  std::size_t quotes = (flags_ & kUnterminated) ? 1 : 2;
  if (raw_.size() < quotes) return std::string_view();
  return raw_.substr(1, raw_.size() - quotes);
}

std::string_view Value::textView(std::string* scratch) const {
  switch (kind_) {
    case Kind::kString:
      if (!(flags_ & kEscaped)) return stringContent();
      *scratch = unescape(stringContent());
      return *scratch;
    case Kind::kNumber: {
      if (isIntegerLiteral(raw_)) return raw_;
      double value;
      char digits[512];
      if (numberValue(raw_, &value)) {
        // no precision given: the shortest digits that read back the same
        auto [stop, error] =
            std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
        if (error == std::errc()) {
          scratch->assign(digits, stop);
          return *scratch;
        }
      }
      return "0";
    }
    case Kind::kTrue:
      return "true";
    case Kind::kFalse:
      return "false";
    case Kind::kObject:
    case Kind::kArray:
      return raw();
    default:
      return std::string_view();
  }
}

std::string Value::text() const {
  if (kind_ == Kind::kString && !(flags_ & kEscaped)) return std::string(stringContent());
  std::string scratch;
  std::string_view view = textView(&scratch);
  if (view.data() == scratch.data()) return scratch;
  return std::string(view);
}

std::int64_t Value::integer() const {
  switch (kind_) {
    case Kind::kNumber: {
      if (isIntegerLiteral(raw_)) return safeIntegerOfLiteral(raw_);
      double value;
      if (!numberValue(raw_, &value)) return 0;
      if (!(std::fabs(value) <= static_cast<double>(kMaxSafeInteger))) return 0;
      return static_cast<std::int64_t>(value);  // truncates toward zero
    }
    case Kind::kString: {
      std::string scratch;
      std::string_view digits = textView(&scratch);
      if (!isIntegerLiteral(digits)) return 0;
      std::int64_t value = 0;
      auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      return error == std::errc() ? value : 0;
    }
    case Kind::kTrue:
      return 1;
    default:
      return 0;
  }
}

Value Value::get(std::string_view path) const {
  if (kind_ != Kind::kObject) return Value();
  Value found;
  const char* unused;
  Reader::resolve(Reader::begin(*this), Reader::end(*this), path, &found, &unused);
  return found;
}

bool Value::nextElement(std::size_t* at, Value* element) const {
  const char* end = raw_.data() + raw_.size();
  const char* p = skipSpaceAndCommas(raw_.data() + *at, end);
  if (p >= end || isClosing(*p)) return false;
  const char* after;
  *element = Reader::read(p, end, /*lazyEnd=*/false, &after);
  if (!element->present()) return false;
  *at = static_cast<std::size_t>(after - raw_.data());
  return true;
}

bool Value::nextMember(std::size_t* at, std::string_view* rawKey, Value* value) const {
  const char* end = raw_.data() + raw_.size();
  const char* p = skipSpaceAndCommas(raw_.data() + *at, end);
  if (p >= end || *p != '"') return false;
  bool escaped = false;
  const char* keyClose = stringEnd(p + 1, end, &escaped);
  if (keyClose >= end) return false;
  *rawKey = std::string_view(p + 1, keyClose - p - 1);
  p = skipSpace(keyClose + 1, end);
  if (p >= end || *p != ':') return false;
  p = skipSpace(p + 1, end);
  const char* after;
  *value = Reader::read(p, end, /*lazyEnd=*/false, &after);
  if (!value->present()) return false;
  *at = static_cast<std::size_t>(after - raw_.data());
  return true;
}

Value get(std::string_view body, std::string_view path) {
  std::size_t start = body.find_first_of("{[");
  if (start == std::string_view::npos || body[start] == '[') return Value();
  return Value::parse(body.substr(start)).get(path);
}

std::string unescape(std::string_view quotedContent) {
  std::string out;
  out.reserve(quotedContent.size());
  const char* p = quotedContent.data();
  const char* end = p + quotedContent.size();
  while (p < end) {
    const char* backslash = static_cast<const char*>(std::memchr(p, '\\', end - p));
    if (backslash == nullptr) {
      out.append(p, end);
      break;
    }
    out.append(p, backslash);
    p = backslash;
    if (end - p < 2) {
      appendUtf8(out, kReplacement);
      break;
    }
    static constexpr std::string_view kEscapes = "\"\\/bfnrt";
    static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
    char escaped = p[1];
    std::size_t simple = kEscapes.find(escaped);
    if (simple != std::string_view::npos) {
      out.push_back(kMeanings[simple]);
      p += 2;
      continue;
    }
    long unit = escaped == 'u' ? unicodeEscape(p, end) : -1;
    if (unit < 0) {
      appendUtf8(out, kReplacement);  // the backslash and the byte after it
      p += 2;
      continue;
    }
    p += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      long low = unicodeEscape(p, end);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                            (static_cast<std::uint32_t>(low) - 0xDC00));
        p += 6;
        continue;
      }
      unit = kReplacement;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      unit = kReplacement;
    }
    appendUtf8(out, static_cast<std::uint32_t>(unit));
  }
  return out;
}

}  // namespace nas::json
