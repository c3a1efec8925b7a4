// Lenient, zero-copy JSON reading (writing is json_writer.h).
//
// Reading validates nothing and builds no tree: a Value is a view into the
// caller's body (which must outlive it), and every lookup scans the bytes.
//
//  - Leading bytes up to 0x20 are skipped. A member lookup on a body ignores
//    everything before its first "{" or "[".
//  - Members are found by exact, case-sensitive name; a dotted path such as
//    "Data.data" means member "data" of member "Data"; the first member that
//    resolves the whole path wins. A member whose value is null is present.
//  - text(): a JSON text's content (escapes resolved); a number written as an
//    optional minus and digits as written, any other number in its shortest
//    plain decimal form (1.50 -> "1.5"); "true"/"false"; the verbatim JSON of
//    an object or array; "" for null or a missing value.
//  - integer(): a number within +-(2^53-1) truncated toward zero; a text made
//    only of an optional minus and digits as that integer; 1 for true; 0 for
//    everything else, missing values included.
//  - forEach(): the elements of an array in order, the member values of an
//    object in order, a single non-list value once, a missing value never.
//
// Bad input of any kind (truncated, garbage, deeply nested) is read as far as
// it makes sense and never read beyond its end; nothing recurses on nesting.
// Truncated texts, objects and arrays run to the end of the body.
//
// Values are small immutable views and the functions are pure; a Value may be
// read from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nas::json {

enum class Kind : std::uint8_t {
  kMissing,
  kNull,
  kFalse,
  kTrue,
  kNumber,
  kString,
  kObject,
  kArray
};

class Value {
 public:
  Value() = default;  // a missing value

  // The whole body read as one value. For an object or array the value spans
  // from its opening bracket to the end of the body; a body that starts with
  // anything but a JSON value (after the skipped bytes) is missing.
  static Value parse(std::string_view body);

  Kind kind() const { return kind_; }
  bool present() const { return kind_ != Kind::kMissing; }
  bool isList() const { return kind_ == Kind::kObject || kind_ == Kind::kArray; }

  // The verbatim JSON of this value, a view into the body. For an object or
  // array found by get() the closing bracket is searched on each call (get()
  // does not skip what it does not need); values visited by forEach() know
  // their span already.
  std::string_view raw() const;

  std::string text() const;
  // The same as text() without copying where the body already holds it
  // (texts without escapes, integer literals, objects and arrays); otherwise
  // the text is built in `scratch`. The view lives as long as the body and
  // `scratch` stay untouched.
  std::string_view textView(std::string* scratch) const;
  std::int64_t integer() const;

  // The member at `path` of this object value; missing for any other kind.
  Value get(std::string_view path) const;

  // Visits as a list (see above); `visit` takes a const Value&.
  template <typename Visit>
  void forEach(Visit&& visit) const;

  // Visits the members of an object in order: visit(std::string_view rawKey,
  // const Value& value), where rawKey is the key as written, without its
  // quotes and with escapes not resolved. Nothing for any other kind.
  template <typename Visit>
  void forEachMember(Visit&& visit) const;

  // Lower-level cursor: reads the value that starts at `at` (leading bytes up
  // to 0x20 skipped) and reports where its raw text ends through `end`.
  // Missing when nothing readable starts there (`end` is then where reading
  // stopped).
  static Value readAt(std::string_view body, std::size_t at, std::size_t* end);

 private:
  // kOpenEnd: an object or array whose closing bracket has not been searched;
  // raw_ runs to the end of the body. kEscaped: a text holding a backslash.
  // kUnterminated: a text without its closing quote (truncated body).
  enum Flag : std::uint8_t { kOpenEnd = 1, kEscaped = 2, kUnterminated = 4 };

  Value(Kind kind, std::string_view raw, std::uint8_t flags = 0)
      : kind_(kind), flags_(flags), raw_(raw) {}

  // The content of a text between its quotes, escapes not resolved.
  std::string_view stringContent() const;

  // Cursors over the elements or members of this object or array: `*at` is
  // an offset into raw_, 1 to start with; false once the list ends (at its
  // closing bracket, at the end of the body, or at bytes that make no sense).
  bool nextElement(std::size_t* at, Value* element) const;
  bool nextMember(std::size_t* at, std::string_view* rawKey, Value* value) const;

  friend struct Reader;

  Kind kind_ = Kind::kMissing;
  std::uint8_t flags_ = 0;
  std::string_view raw_;
};

// Member lookup over a whole body: everything before the body's first "{"
// or "[" is ignored. Missing when the path does not resolve (an array at the
// root resolves no path).
Value get(std::string_view body, std::string_view path);

// The content of a JSON key or text as written between its quotes, escapes
// resolved (invalid escapes and lone surrogates become U+FFFD).
std::string unescape(std::string_view quotedContent);

// ---- implementation of the visiting templates ----

template <typename Visit>
void Value::forEach(Visit&& visit) const {
  switch (kind_) {
    case Kind::kMissing:
      return;
    case Kind::kArray:
    case Kind::kObject: {
      std::size_t at = 1;
      Value element;
      if (kind_ == Kind::kArray) {
        while (nextElement(&at, &element)) visit(static_cast<const Value&>(element));
      } else {
        std::string_view rawKey;
        while (nextMember(&at, &rawKey, &element)) visit(static_cast<const Value&>(element));
      }
      return;
    }
    default:
      visit(*this);
      return;
  }
}

template <typename Visit>
void Value::forEachMember(Visit&& visit) const {
  if (kind_ != Kind::kObject) return;
  std::size_t at = 1;
  std::string_view rawKey;
  Value value;
  while (nextMember(&at, &rawKey, &value))
    visit(static_cast<std::string_view>(rawKey), static_cast<const Value&>(value));
}

}  // namespace nas::json
