#include "cloud/payload_mask.h"

#include <vector>

#include "platform/json/json.h"

namespace nas {
namespace {

constexpr std::string_view kPasswordKey = "\"password\"";
constexpr std::size_t kNowhere = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes of numbers and of true, false and null; anything of them is taken
// as one value, since the mask only needs to know where values end.
bool isLiteralByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.';
}

// Just past the closing quote of the text opening at `at`, or the end.
std::size_t endOfText(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Just past the value starting at `at`, read leniently: a text to its
// closing quote, an object or array to the bracket that closes it (texts
// inside skipped), anything else up to the next separator. A value that does
// not end runs to the end: a cut-off password is masked whole.
std::size_t endOfValue(std::string_view text, std::size_t at) {
  const char first = text[at];
  if (first == '"') return endOfText(text, at);
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = endOfText(text, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  std::size_t end = at;
  while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
         !isSpace(text[end]))
    ++end;
  return end;
}

bool isPasswordKey(std::string_view quotedKey) {
  std::string_view content = quotedKey.substr(1);
  if (!content.empty() && content.back() == '"') content.remove_suffix(1);
  if (content.find('\\') == std::string_view::npos) return content == "password";
  return json::unescape(content) == "password";
}

// Builds the masked text: the input copied in order, with spans replaced.
class MaskedText {
 public:
  explicit MaskedText(std::string_view text) : text_(text) {}

  void replace(std::size_t from, std::size_t to, std::string_view with) {
    out_.append(text_.substr(copied_, from - copied_));
    out_.append(with);
    copied_ = to;
  }
  std::size_t copied() const { return copied_; }
  std::string finish() {
    out_.append(text_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view text_;
  std::string out_;
  std::size_t copied_ = 0;
};

// Whatever follows a "password" key up to the next "," or "}" (a text there
// is passed over whole first, commas and all, and then a "]" ends it too),
// for every key that ends past what is masked already. A key may begin
// inside a masked value: the quote that closed it can open the key.
void maskByText(std::string_view text, MaskedText& masked) {
  const std::size_t masking = masked.copied();
  const std::size_t from = masking > kPasswordKey.size() ? masking - kPasswordKey.size() : 0;
  for (std::size_t at = text.find(kPasswordKey, from); at != kNowhere;
       at = text.find(kPasswordKey, at)) {
    const std::size_t valueFrom = at + kPasswordKey.size();
    if (valueFrom <= masked.copied()) {
      ++at;
      continue;
    }
    std::size_t end = valueFrom;
    while (end < text.size() && (isSpace(text[end]) || text[end] == ':')) ++end;
    const bool quoted = end < text.size() && text[end] == '"';
    if (quoted) end = endOfText(text, end);
    end = std::min(text.find_first_of(quoted ? ",}]" : ",}", end), text.size());
    masked.replace(valueFrom, end, std::string(":").append(kPasswordMask));
    at = end;
  }
}

// Reads `text` as JSON, masking the value of every "password" member at any
// depth; false when part of it cannot be read so (a byte that breaks the
// syntax, or anything after a complete value).
bool maskByStructure(std::string_view text, MaskedText& masked) {
  enum class Expect { kValue, kValueOrClose, kKeyOrClose, kKey, kColon, kCommaOrClose, kNothing };
  std::vector<char> open;  // the brackets of the objects and arrays being read
  Expect expect = Expect::kValue;
  bool passwordValue = false;
  auto valueRead = [&] { expect = open.empty() ? Expect::kNothing : Expect::kCommaOrClose; };
  auto close = [&](std::size_t& at) {
    open.pop_back();
    ++at;
    valueRead();
  };

  std::size_t at = 0;
  while (true) {
    while (at < text.size() && isSpace(text[at])) ++at;
    if (at >= text.size()) return true;  // all read, or cut off where nothing is hidden
    const char c = text[at];
    switch (expect) {
      case Expect::kNothing:
        return false;
      case Expect::kKeyOrClose:
        if (c == '}') {
          close(at);
          break;
        }
        [[fallthrough]];
      case Expect::kKey: {
        if (c != '"') return false;
        const std::size_t end = endOfText(text, at);
        passwordValue = isPasswordKey(text.substr(at, end - at));
        at = end;
        expect = Expect::kColon;
        break;
      }
      case Expect::kColon:
        if (c != ':') return false;
        ++at;
        expect = Expect::kValue;
        break;
      case Expect::kValueOrClose:
        if (c == ']') {
          close(at);
          break;
        }
        [[fallthrough]];
      case Expect::kValue:
        if (passwordValue) {
          const std::size_t end = endOfValue(text, at);
          masked.replace(at, end, kPasswordMask);
          passwordValue = false;
          at = end;
          valueRead();
        } else if (c == '{' || c == '[') {
          open.push_back(c);
          ++at;
          expect = c == '{' ? Expect::kKeyOrClose : Expect::kValueOrClose;
        } else if (c == '"') {
          at = endOfText(text, at);
          valueRead();
        } else if (isLiteralByte(c)) {
          while (at < text.size() && isLiteralByte(text[at])) ++at;
          valueRead();
        } else {
          return false;
        }
        break;
      case Expect::kCommaOrClose:
        if (c == ',') {
          ++at;
          expect = open.back() == '{' ? Expect::kKey : Expect::kValue;
        } else if (c == (open.back() == '{' ? '}' : ']')) {
          close(at);
        } else {
          return false;
        }
        break;
    }
  }
}

}  // namespace

std::string maskPasswords(std::string_view text) {
  MaskedText masked(text);
  // What cannot be read may hide a password anywhere after the last one
  // masked (a "password" key inside an array, say), not only past the byte
  // where reading stopped.
  if (!maskByStructure(text, masked)) maskByText(text, masked);
  return masked.finish();
}

std::string maskedPayloadText(std::string_view payload) {
  json::Value root = json::Value::parse(payload);
  if (root.isList()) return maskPasswords(root.raw());
  return maskPasswords(root.text());
}

}  // namespace nas
