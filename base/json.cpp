/*
 * Turns JSON text into a tree of values and on into C++ objects, keeping byte offsets so that an
 * error can name a line and column. A recursive descent parser copies the text and builds the
 * tree; faults it may defer are stored on the values and surface when a decoder reads them.
 * Decoders and records then check types, fields and variants, stopping at the first error. Apart
 * from that path, an outline scanner splits text into members and measures nesting before the
 * nlohmann parser is given the text. Converters and writers bridge to nlohmann values, with one
 * nesting limit shared by the conversion and the depth checks.
 */
#include "base/json.hpp"

#include "base/uuid.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <locale.h>

namespace base::json {

std::string Error::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// Linear search in source order, so with duplicate keys the first one wins, whereas
// to_ordered_json keeps the last. The pointer refers into this value and dies with it or when
// `object` is changed.
const Value* Value::find(std::string_view key) const {
  for (const Member& m : object)
    if (m.key == key) return &m.value;
  return nullptr;
}

Position position_in(std::string_view text, std::size_t offset) {
  // An offset past the end is taken as the end, so the scan below cannot run over the text.
  offset = std::min(offset, text.size());
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  // The column counts the bytes on the line before `offset`, not characters. For "a\nbc" and
  // offset 3, line_start is 2 and the column is 1; right after a newline it is 0.
  p.column = offset - line_start;
  return p;
}

Position Document::position_at(std::size_t offset) const { return position_in(text, offset); }

namespace {

// Recursive descent over bytes. Errors found at a byte not yet read count
// that byte in the column ("peek"); errors found after reading do not.
class Parser {
 public:
  // Keeps a view of the text and a reference to the options, so both must outlive the parser.
  Parser(std::string_view text, const ParseOptions& options) : s_(text), o_(options) {}

  // Reads one value and then expects only whitespace. With defer_trailing_characters, leftover
  // bytes do not fail the run: the value is returned and the error goes to `trailing` for the
  // caller to judge.
  std::expected<Value, Error> run(std::optional<Error>& trailing) {
    Value v;
    if (!value(v, 0)) return std::unexpected(std::move(err_));
    skip_ws();
    if (i_ < s_.size()) {
      fail_peek("trailing characters");
      if (!o_.defer_trailing_characters) return std::unexpected(std::move(err_));
      trailing = std::move(err_);
    }
    return v;
  }

 private:
  // The position is worked out by scanning from the start of the text, which is affordable because
  // it happens on a fault and not for every token.
  void fail_at(std::string message, std::size_t offset) {
    err_ = Error{std::move(message), position_in(s_, offset)};
  }
  void fail_read(std::string message) { fail_at(std::move(message), i_); }
  // The byte at i_ is counted although it was not consumed; at the end of the text there is none
  // to count, hence the min. In "[1 x" the stray x is at offset 3 and is reported as column 4.
  void fail_peek(std::string message) { fail_at(std::move(message), std::min(i_ + 1, s_.size())); }

  // A fault that only matters when the value is read: fails at once, or is
  // kept in `into` (the first one wins) when faults are deferred.
  bool fault_at(std::shared_ptr<const Error>& into, std::string message, std::size_t offset) {
    if (!o_.defer_value_faults) {
      fail_at(std::move(message), offset);
      return false;
    }
    if (!into) into = std::make_shared<const Error>(Error{std::move(message), position_in(s_, offset)});
    return true;
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool value(Value& v, std::size_t depth) {
    skip_ws();
    if (i_ >= s_.size()) {
      fail_peek("EOF while parsing a value");
      return false;
    }
    // Set after the whitespace, so begin and end enclose exactly the bytes of the value.
    v.begin = i_;
    char c = s_[i_];
    bool ok;
    switch (c) {
      case 'n': ok = ident("null"); v.type = Value::Type::null; break;
      case 't': ok = ident("true"); v.type = Value::Type::boolean; v.boolean = true; break;
      case 'f': ok = ident("false"); v.type = Value::Type::boolean; v.boolean = false; break;
      case '"':
        ++i_;
        v.type = Value::Type::string;
        ok = string(v.string, v.fault);
        break;
      case '[':
      case '{':
        v.type = c == '[' ? Value::Type::array : Value::Type::object;
        // The root has depth 0. With max_depth 3, two nested arrays are parsed and the third, at
        // depth 2, faults because 2 + 1 >= 3.
        if (depth + 1 >= o_.max_depth) {
          // Left empty; the rest is only checked, without recursion.
          ok = fault_at(v.fault, "recursion limit exceeded", std::min(i_ + 1, s_.size())) && skip_nested();
        } else {
          ok = c == '[' ? array(v, depth + 1) : object(v, depth + 1);
        }
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = number(v);
        } else {
          fail_peek("expected value");
          return false;
        }
    }
    v.end = i_;
    return ok;
  }

  // Each byte is consumed before it is compared, so the error column includes the byte that did
  // not match: "nulx" fails at column 4.
  bool ident(std::string_view word) {
    for (char w : word) {
      if (i_ >= s_.size()) {
        fail_read("EOF while parsing a value");
        return false;
      }
      if (s_[i_++] != w) {
        fail_read("expected ident");
        return false;
      }
    }
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar by hand first, since from_chars would accept forms JSON forbids, such
  // as "01" or "1.". Only then are the bytes from `start` to i_ converted.
  bool number(Value& v) {
    std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) {
      fail_peek("EOF while parsing a value");
      return false;
    }
    // A leading zero must stand alone before the fraction or exponent: "0.5" and "0e1" pass, "01"
    // is an invalid number.
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && digit(s_[i_])) {
        fail_peek("invalid number");
        return false;
      }
    } else if (digit(s_[i_])) {
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    } else {
      fail_peek("invalid number");
      return false;
    }
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (i_ >= s_.size()) { fail_peek("EOF while parsing a value"); return false; }
      if (!digit(s_[i_])) { fail_peek("invalid number"); return false; }
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) { fail_peek("EOF while parsing a value"); return false; }
      if (!digit(s_[i_])) { fail_peek("invalid number"); return false; }
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // Whole numbers go to a 64-bit integer first, which keeps all their digits; a double would
    // round those beyond 2^53.
    if (integral) {
      if (negative) {
        std::int64_t n = 0;
        auto r = std::from_chars(first, last, n);
        if (r.ec == std::errc() && r.ptr == last) {
          // "-0" is zero, which reads as the unsigned kind.
          if (n == 0) { v.type = Value::Type::unsigned_integer; v.unsigned_integer = 0; }
          else { v.type = Value::Type::integer; v.integer = n; }
          return true;
        }
      } else {
        // The full unsigned range fits: 18446744073709551615 stays an integer, while
        // 18446744073709551616 overflows and falls through to the double below.
        std::uint64_t n = 0;
        auto r = std::from_chars(first, last, n);
        if (r.ec == std::errc() && r.ptr == last) {
          v.type = Value::Type::unsigned_integer;
          v.unsigned_integer = n;
          return true;
        }
      }
      // Too large for 64 bits: kept as a floating point number.
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small rounds (to zero or a subnormal), as valid JSON must; only
      // too large fails. from_chars tells neither apart, strtod does.
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
      if (c_locale) {
        // strtod needs a terminated string, which a slice of the text is not. The fixed "C" locale
        // keeps the decimal point a dot whatever the process locale is.
        const std::string digits(first, last);
        const double x = strtod_l(digits.c_str(), nullptr, c_locale);
        // 1e-400 comes back as 0 and is accepted; 1e400 comes back as infinity, leaves r.ec set
        // and becomes the fault below.
        if (std::isfinite(x)) {
          d = x;
          r.ec = std::errc();
        }
      }
    }
    v.type = Value::Type::floating;
    // The type is already floating here, so a deferred fault leaves a value of the right kind
    // whose number must not be used.
    if (r.ec != std::errc() || !std::isfinite(d)) return fault_at(v.fault, "number out of range", i_);
    v.floating = d;
    return true;
  }

  // Encodes one code point in one to four bytes; U+20AC becomes E2 82 AC. Surrogates are not
  // checked here: string() replaces them with U+FFFD before calling.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) { fail_read("EOF while parsing a string"); return false; }
      char c = s_[i_++];
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else { fail_read("invalid escape"); return false; }
      out = out * 16 + d;
    }
    return true;
  }

  // Length of a valid UTF-8 sequence starting at i_, or 0.
  std::size_t utf8_length() const {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    // The bounds test comes before the byte is read, so a sequence cut off by the end of the text
    // gives length 0 instead of reading past it.
    auto cont = [&](std::size_t k) { return i_ + k < s_.size() && (b(k) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII; a continuation
    // byte in lead position also ends up at 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
      if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      // Below 90 the sequence would be overlong, as the code point would fit in three bytes.
      if (c == 0xF0 && b(1) < 0x90) return 0;
      // F4 90 and up would lie beyond U+10FFFF, the last code point.
      if (c == 0xF4 && b(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // After the opening quote. A bad surrogate escape is a fault of the
  // string (kept in `fault` when deferred, U+FFFD standing in).
  bool string(std::string& out, std::shared_ptr<const Error>& fault) {
    // Appends decoded text to `out` until the closing quote, which is consumed. Callers pass an
    // empty string; nothing is cleared here.
    for (;;) {
      if (i_ >= s_.size()) {
        fail_read("EOF while parsing a string");
        return false;
      }
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // JSON requires control characters to be escaped, so a raw newline or tab inside a string is
      // a syntax error and is not deferred.
      if (c < 0x20) {
        ++i_;
        fail_read("control character (\\u0000-\\u001F) found while parsing a string");
        return false;
      }
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) { fail_read("EOF while parsing a string"); return false; }
        char e = s_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            std::uint32_t cp;
            if (!hex4(cp)) return false;
            // A trailing surrogate with no leading one before it.
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              if (!fault_at(fault, "invalid unicode code point", i_)) return false;
              cp = 0xFFFD;
            } else if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (i_ >= s_.size()) { fail_read("EOF while parsing a string"); return false; }
                if (!fault_at(fault, "lone leading surrogate in hex escape", i_)) return false;
                cp = 0xFFFD;
              } else {
                i_ += 2;
                std::uint32_t low;
                if (!hex4(low)) return false;
                if (low < 0xDC00 || low > 0xDFFF) {
                  if (!fault_at(fault, "invalid unicode code point", i_)) return false;
                  cp = 0xFFFD;
                } else {
                  // Joins ten bits from each half: D83D and DE00 give 0x10000 + (0x3D << 10) +
                  // 0x200 = 0x1F600.
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
              }
            }
            append_utf8(out, cp);
            break;
          }
          default:
            fail_read("invalid escape");
            return false;
        }
        continue;
      }
      std::size_t n = utf8_length();
      if (n == 0) {
        ++i_;
        fail_read("invalid unicode code point");
        return false;
      }
      // The sequence was validated as a whole, so its bytes are copied unchanged.
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  // At '[' or '{' past the depth limit: checks the syntax of the whole value
  // with a stack of its own, keeping nothing (as a skipped value is read).
  bool skip_nested() {
    // The closing brackets still due, innermost last. It lives on the heap, so input nested
    // thousands of levels deep does not use up the call stack.
    std::vector<char> closers;
    std::string scratch;
    // This code runs only when faults are deferred, so bad surrogates and out-of-range numbers in
    // the skipped part are collected and dropped; syntax errors still fail.
    std::shared_ptr<const Error> ignored;
    auto open = [&] {
      closers.push_back(s_[i_] == '[' ? ']' : '}');
      ++i_;
    };
    open();
    bool first = true;  // just inside an opening bracket
    for (;;) {
      const bool in_object = closers.back() == '}';
      skip_ws();
      if (i_ >= s_.size()) {
        fail_peek(!first ? "EOF while parsing a value" : in_object ? "EOF while parsing an object" : "EOF while parsing a list");
        return false;
      }
      // A closing bracket may come here only directly after its opening one, as in "[]". After a
      // comma it is refused below as a trailing comma.
      bool closed = first && s_[i_] == closers.back();
      if (closed) {
        ++i_;
        closers.pop_back();
      } else {
        if (in_object) {
          if (s_[i_] != '"') { fail_peek("key must be a string"); return false; }
          ++i_;
          // Keys are checked for syntax alone; they are not compared, so duplicates are not looked
          // for in the skipped part.
          scratch.clear();
          if (!string(scratch, ignored)) return false;
          skip_ws();
          if (i_ >= s_.size()) { fail_peek("EOF while parsing an object"); return false; }
          if (s_[i_] != ':') { fail_peek("expected `:`"); return false; }
          ++i_;
          skip_ws();
          if (i_ >= s_.size()) { fail_peek("EOF while parsing a value"); return false; }
        }
        // Nested brackets are pushed and the loop starts over, which is what replaces recursion.
        if (s_[i_] == '[' || s_[i_] == '{') {
          open();
          first = true;
          continue;
        }
        Value item;
        // Only a scalar or an error can be found here, since brackets were handled above; value()
        // therefore does not recurse and the depth passed does not matter.
        if (!value(item, 0)) return false;
      }
      // After a value or a closing bracket: a comma, or more closing brackets.
      for (;;) {
        // The outermost bracket has closed: i_ is just behind the value, where value() takes its
        // end offset.
        if (closers.empty()) return true;
        skip_ws();
        const bool obj = closers.back() == '}';
        if (i_ >= s_.size()) { fail_peek(obj ? "EOF while parsing an object" : "EOF while parsing a list"); return false; }
        const char c = s_[i_];
        if (c == closers.back()) {
          ++i_;
          closers.pop_back();
          // One closing bracket may complete the enclosing item too, so "]]}" is unwound in this
          // loop before another comma is expected.
          continue;
        }
        if (c != ',') { fail_peek(obj ? "expected `,` or `}`" : "expected `,` or `]`"); return false; }
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == closers.back()) { fail_peek("trailing comma"); return false; }
        break;
      }
      // A comma was read, so the next round must find an item, and in an object a key.
      first = false;
    }
  }

  // Starts at '[' and stops behind ']'. `depth` is the level handed to the items, one more than
  // that of the array itself.
  bool array(Value& v, std::size_t depth) {
    v.type = Value::Type::array;
    ++i_;  // [
    skip_ws();
    if (i_ >= s_.size()) { fail_peek("EOF while parsing a list"); return false; }
    if (s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      Value item;
      if (!value(item, depth)) return false;
      v.array.push_back(std::move(item));
      skip_ws();
      if (i_ >= s_.size()) { fail_peek("EOF while parsing a list"); return false; }
      char c = s_[i_];
      if (c == ']') { ++i_; return true; }
      if (c != ',') { fail_peek("expected `,` or `]`"); return false; }
      ++i_;
      skip_ws();
      // Caught here to name the comma; otherwise the next round would report "expected value" at
      // the bracket.
      if (i_ < s_.size() && s_[i_] == ']') { fail_peek("trailing comma"); return false; }
    }
  }

  bool object(Value& v, std::size_t depth) {
    v.type = Value::Type::object;
    ++i_;  // {
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    std::unordered_set<std::string> seen;
    for (bool first = true;; first = false) {
      skip_ws();
      // After a comma a value is due.
      if (i_ >= s_.size()) { fail_peek(first ? "EOF while parsing an object" : "EOF while parsing a value"); return false; }
      if (s_[i_] != '"') { fail_peek("key must be a string"); return false; }
      ++i_;
      Member m;
      if (!string(m.key, m.key_fault)) return false;
      // Just behind the closing quote, where duplicate and unknown field errors are later
      // reported.
      m.key_end = i_;
      // Fails at once even when value faults are deferred. Without this option both members are
      // kept, and Record or the conversion decides.
      if (o_.reject_duplicate_keys && !seen.insert(m.key).second) {
        fail_read("duplicate field `" + m.key + "`");
        return false;
      }
      skip_ws();
      if (i_ >= s_.size()) { fail_peek("EOF while parsing an object"); return false; }
      if (s_[i_] != ':') { fail_peek("expected `:`"); return false; }
      ++i_;
      if (!value(m.value, depth)) return false;
      v.object.push_back(std::move(m));
      skip_ws();
      if (i_ >= s_.size()) { fail_peek("EOF while parsing an object"); return false; }
      char c = s_[i_];
      if (c == '}') { ++i_; return true; }
      if (c != ',') { fail_peek("expected `,` or `}`"); return false; }
      ++i_;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') { fail_peek("trailing comma"); return false; }
    }
  }

  std::string_view s_;
  const ParseOptions& o_;
  std::size_t i_ = 0;
  // The last error recorded; meaningful only after a method has returned false, or when run()
  // moves it into `trailing`.
  Error err_;
};

}  // namespace

// Either a complete document or the first error that was not deferred. Deferred faults sit on the
// values, so a successful result can still hold some; first_fault finds them.
std::expected<Document, Error> parse(std::string_view text, ParseOptions options) {
  Document doc;
  // The parser must work on this copy, not on the caller's view: all begin and end offsets refer
  // to doc.text, and position_at needs it later.
  doc.text = std::string(text);
  Parser p(doc.text, options);
  auto root = p.run(doc.trailing);
  if (!root) return std::unexpected(std::move(root.error()));
  doc.root = std::move(*root);
  return doc;
}

// Builds a nlohmann tree by recursion. Faults are not looked at, so a caller that cares must run
// first_fault beforehand, as the decoder for nlohmann values does.
nlohmann::ordered_json to_ordered_json(const Value& v) {
  switch (v.type) {
    case Value::Type::null: return nullptr;
    case Value::Type::boolean: return v.boolean;
    case Value::Type::integer: return v.integer;
    case Value::Type::unsigned_integer: return v.unsigned_integer;
    case Value::Type::floating: return v.floating;
    case Value::Type::string: return v.string;
    case Value::Type::array: {
      auto a = nlohmann::ordered_json::array();
      for (const Value& e : v.array) a.push_back(to_ordered_json(e));
      return a;
    }
    case Value::Type::object: {
      auto o = nlohmann::ordered_json::object();
      // For a repeated key the last value wins, in the place where the key first appeared.
      for (const Member& m : v.object) o[m.key] = to_ordered_json(m.value);
      return o;
    }
  }
  return nullptr;
}

namespace {

// `level`: how many arrays and objects enclose j.
Value convert(const nlohmann::ordered_json& j, std::size_t level) {
  Value v;
  // At the limit an array or object becomes an empty one of the same kind, which bounds the
  // recursion. Use nested_too_deep first to tell a cut value from an empty one.
  const bool cut = level + 1 >= max_nesting;
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
      v.type = Value::Type::null;
      break;
    case nlohmann::ordered_json::value_t::boolean:
      v.type = Value::Type::boolean;
      v.boolean = j.get<bool>();
      break;
    case nlohmann::ordered_json::value_t::number_integer: {
      auto n = j.get<std::int64_t>();
      // Matches the parser, which reads non-negative numbers as unsigned, so Type::integer means a
      // negative number in both trees.
      if (n >= 0) {
        v.type = Value::Type::unsigned_integer;
        v.unsigned_integer = static_cast<std::uint64_t>(n);
      } else {
        v.type = Value::Type::integer;
        v.integer = n;
      }
      break;
    }
    case nlohmann::ordered_json::value_t::number_unsigned:
      v.type = Value::Type::unsigned_integer;
      v.unsigned_integer = j.get<std::uint64_t>();
      break;
    case nlohmann::ordered_json::value_t::number_float:
      v.type = Value::Type::floating;
      v.floating = j.get<double>();
      break;
    case nlohmann::ordered_json::value_t::string:
      v.type = Value::Type::string;
      v.string = j.get_ref<const std::string&>();
      break;
    case nlohmann::ordered_json::value_t::array:
      v.type = Value::Type::array;
      if (cut) break;
      for (const auto& e : j) v.array.push_back(convert(e, level + 1));
      break;
    case nlohmann::ordered_json::value_t::object:
      v.type = Value::Type::object;
      if (cut) break;
      // There is no source text behind these values, so the key gets no_offset and decoders can
      // give no position for it.
      for (const auto& [k, e] : j.items()) v.object.push_back(Member{k, no_offset, nullptr, convert(e, level + 1)});
      break;
    case nlohmann::ordered_json::value_t::binary:
      v.type = Value::Type::array;
      // Binary data has no JSON form; it becomes an array with one number from 0 to 255 for each
      // byte.
      for (auto b : j.get_binary()) {
        Value e;
        e.type = Value::Type::unsigned_integer;
        e.unsigned_integer = b;
        v.array.push_back(e);
      }
      break;
  }
  return v;
}

}  // namespace

Value from_ordered_json(const nlohmann::ordered_json& j) { return convert(j, 0); }

bool nested_too_deep(const nlohmann::ordered_json& j) {
  // Walked with a stack of its own: the value may be far deeper than the
  // call stack allows.
  std::vector<std::pair<const nlohmann::ordered_json*, std::size_t>> todo{{&j, 0}};
  while (!todo.empty()) {
    auto [node, level] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    // The same test as in convert, so true means convert would cut something. An empty container
    // at the limit counts as well.
    if (level + 1 >= max_nesting) return true;
    for (const auto& e : *node) todo.emplace_back(&e, level + 1);
  }
  return false;
}

// Searches depth first in source order: the value's own fault, then its children, a key before its
// value. The result points into the tree and must not outlive the faults held there.
const Error* first_fault(const Value& v) {
  if (v.fault) return v.fault.get();
  for (const Value& e : v.array)
    if (const Error* f = first_fault(e)) return f;
  for (const Member& m : v.object) {
    if (m.key_fault) return m.key_fault.get();
    if (const Error* f = first_fault(m.value)) return f;
  }
  return nullptr;
}

// ---- outside text into nlohmann values ------------------------------------

namespace {

// The bytes a JSON string holds as they are written: ASCII from space to
// DEL without quote or backslash.
constexpr auto as_is = [] {
  std::array<bool, 256> bytes{};
  // Bytes left out stay false from the initialisation: controls, quote, backslash and everything
  // from 0x80 up.
  for (int c = 0x20; c <= 0x7f; ++c) bytes[c] = c != '"' && c != '\\';
  return bytes;
}();

// Walks JSON-shaped text without judging it: enough to find where strings,
// values and members end and how deep brackets nest.
class Outline {
 public:
  explicit Outline(std::string_view text) : s_(text) {}

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool done() const { return i_ >= s_.size(); }
  void step() { ++i_; }
  std::size_t offset() const { return i_; }
  // The part walked since `from`, as a view into the original text; it stays valid as long as that
  // text does.
  std::string_view text(std::size_t from) const { return s_.substr(from, i_ - from); }

  // Scalars are delimited, not checked: "tru" or "1x" is passed over as one value, and it is left
  // to a real parser to refuse it.
  static bool ends_scalar(char c) {
    switch (c) {
      case ',': case ']': case '}': case ' ': case '\t': case '\r': case '\n': case '\0':
        return true;
      default:
        return false;
    }
  }

  // At an opening quote; false when the string does not end. `plain` is
  // cleared when the string is not verbatim (an escape, a control or a
  // non-ASCII byte).
  bool skip_string(bool& plain) {
    for (++i_; i_ < s_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (as_is[c]) continue;
      if (c == '"') { ++i_; return true; }
      plain = false;
      // Steps over the escaped byte so that \" does not end the string. A backslash as the last
      // byte moves i_ past the end, which is why done() compares with >=.
      if (c == '\\') ++i_;
    }
    return false;
  }
  bool skip_string() {
    bool plain = true;
    return skip_string(plain);
  }

  // One value; its nesting (counting stops at stop_at). False when the
  // text ends inside it. `plain` tells a verbatim string.
  bool skip_value(std::size_t& nesting, std::size_t stop_at) {
    bool plain = true;
    return skip_value(nesting, stop_at, plain);
  }
  bool skip_value(std::size_t& nesting, std::size_t stop_at, bool& plain) {
    // Counts brackets opened inside one another: a scalar is 0, "[]" is 1 and "[1,{"a":[]}]" is 3.
    nesting = 0;
    if (at('"')) return skip_string(plain);
    plain = false;
    // On a delimiter nothing is consumed and the result is still true, so callers must cope with
    // an empty value.
    if (!at('[') && !at('{')) {
      while (i_ < s_.size() && !ends_scalar(s_[i_])) ++i_;
      return true;
    }
    std::size_t depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // Strings are skipped whole, so brackets inside them do not count.
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      if (c == '[' || c == '{') {
        // Depth goes on being tracked after the count has reached stop_at, because it is needed to
        // find the matching end.
        if (++depth > nesting && nesting < stop_at) nesting = depth;
      } else if (c == ']' || c == '}') {
        // Depth is at least 1 here since the walk began on an opening bracket. The two bracket
        // kinds are not told apart; a mismatch is left to the parser.
        if (--depth == 0) { ++i_; return true; }
      }
      ++i_;
    }
    return false;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// The deepest nesting in the text, at most stop_at, found without recursion. It also works on text
// that is not valid JSON: "[1] [[2]]" gives 2.
std::size_t nesting_of(std::string_view text, std::size_t stop_at) {
  Outline o(text);
  std::size_t deepest = 0;
  // Several values (invalid text) are all counted.
  for (o.skip_ws(); !o.done(); o.skip_ws()) {
    std::size_t n = 0;
    const std::size_t before = o.offset();
    const bool whole = o.skip_value(n, stop_at);
    deepest = std::max(deepest, n);
    if (!whole || deepest >= stop_at) break;
    // skip_value consumes nothing at a character such as "]" or ",", so without this step the loop
    // would not end.
    if (o.offset() == before) o.step();  // a stray delimiter
  }
  return deepest;
}

// Calls `visit` for the members of the outer object in order, repeated keys included, with views
// into `text`. Members are visited as they are found, so a false result can come after some
// visits; callers must be ready to discard what they gathered.
bool for_each_member(std::string_view text, const std::function<void(const MemberText&)>& visit) {
  Outline o(text);
  o.skip_ws();
  if (!o.at('{')) return false;
  o.step();
  o.skip_ws();
  if (o.at('}')) {
    o.step();
  } else {
    for (;;) {
      o.skip_ws();
      if (!o.at('"')) return false;
      const std::size_t key = o.offset();
      MemberText member;
      if (!o.skip_string(member.plain_key)) return false;
      const std::string_view key_text = o.text(key);
      o.skip_ws();
      if (!o.at(':')) return false;
      o.step();
      o.skip_ws();
      const std::size_t value = o.offset();
      // Takes the full nesting, without a cap, so the visitor can judge depth before it parses the
      // value. In {"a":} the value is empty text and is still visited; read_member_value turns
      // that into nullopt.
      if (!o.skip_value(member.nesting, std::numeric_limits<std::size_t>::max(), member.plain_string)) return false;
      // Drops the two quotes but leaves escapes as written; read_member_key decodes them.
      member.key = key_text.substr(1, key_text.size() - 2);
      member.value = o.text(value);
      visit(member);
      o.skip_ws();
      // The next round insists on a quote, so a trailing comma makes the walk fail.
      if (o.at(',')) { o.step(); continue; }
      if (!o.at('}')) return false;
      o.step();
      break;
    }
  }
  o.skip_ws();
  // Anything but whitespace after the closing brace makes the result false.
  return o.done();
}

// True when the bytes mean the same inside and outside a JSON string; an empty text qualifies.
bool verbatim(std::string_view s) {
  for (const char c : s)
    if (!as_is[static_cast<unsigned char>(c)]) return false;
  return true;
}

// Takes a key as for_each_member gives it, without quotes and still escaped. Plain keys are copied
// directly; others go through the parser, and nullopt means a bad escape or bad UTF-8.
std::optional<std::string> read_member_key(std::string_view key) {
  if (verbatim(key)) return std::string(key);
  // The last argument turns exceptions off: failure yields a discarded value, which is not a
  // string and so ends as nullopt.
  auto escaped = nlohmann::ordered_json::parse(fmt::format("\"{}\"", key), nullptr, false);
  if (!escaped.is_string()) return std::nullopt;
  return std::move(escaped.get_ref<std::string&>());
}

// Parses one value, or gives nullopt when the text is not exactly one. Nesting is not limited
// here; for_each_member reports it for the caller to check.
std::optional<nlohmann::ordered_json> read_member_value(std::string_view text) {
  // At most 19 digits, so the largest, 9999999999999999999, fits 64 bits and the conversion needs
  // no error check. "007" is kept out of this shortcut and refused by the parser.
  if (!text.empty() && text.size() < 20 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }) &&
      (text[0] != '0' || text.size() == 1)) {
    // A plain count, such as a call's id: what the parser makes of it.
    std::uint64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return nlohmann::ordered_json(n);
  }
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::expected<nlohmann::ordered_json, ReadFault> read_ordered_json(std::string_view text) {
  // Checked before parsing, so no deep tree is built. Text that is both too deep and malformed is
  // reported as too_deep.
  if (nesting_of(text) >= max_nesting) return std::unexpected(ReadFault::too_deep);
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(ReadFault::not_json);
  return j;
}

// ---- decoding texts -------------------------------------------------------

namespace {

// A string as a debug literal: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Gives a double the look of a floating point literal: 3 becomes "3.0" and 1e+30 becomes "1e30".
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // The "n" in the set catches both "nan" and "inf", which must not get a ".0".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  if (auto p = s.find("e+"); p != std::string::npos) s.erase(p + 1, 1);
  return s;
}

// Joins names for a message: one gives "expected `a`", two give "expected `a` or `b`", three give
// "expected one of `a`, `b`, `c`". With no names, `none` is used.
std::string one_of(std::span<const std::string_view> names, std::string_view none) {
  if (names.empty()) return std::string(none);
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string s = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", names[i]);
  }
  return s;
}

bool scalar(const Value& v) { return !v.is_array() && !v.is_object(); }

}  // namespace

std::optional<Position> Decoder::where(std::size_t offset, bool counting_byte) const {
  if (!text_) return std::nullopt;
  // A pinned offset overrides all others, so every error points to that one place, even for values
  // that have no offset of their own.
  if (pinned_ != no_offset) return position_in(*text_, pinned_);
  if (offset == no_offset) return std::nullopt;
  // Same counting as the parser's peek errors: the byte at `offset` is included unless the text
  // ends there.
  if (counting_byte) offset = std::min(offset + 1, text_->size());
  return position_in(*text_, offset);
}

std::string Decoder::unexpected(const Value& v) const {
  // Only with Quote::input does the message show the value itself, as in "integer `-5`"; otherwise
  // it names the kind, and the input's content stays out of it.
  const bool q = quote_ == Quote::input;
  switch (v.type) {
    case Value::Type::null: return "null";
    case Value::Type::boolean: return q ? fmt::format("boolean `{}`", v.boolean) : "boolean";
    case Value::Type::integer: return q ? fmt::format("integer `{}`", v.integer) : "integer";
    case Value::Type::unsigned_integer: return q ? fmt::format("integer `{}`", v.unsigned_integer) : "integer";
    case Value::Type::floating: return q ? fmt::format("floating point `{}`", float_text(v.floating)) : "floating point";
    case Value::Type::string: return q ? "string " + debug_quoted(v.string) : "string";
    case Value::Type::array: return "sequence";
    case Value::Type::object: return "map";
  }
  return "value";
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

Error Decoder::invalid_type(const Value& v, std::string_view expected) const {
  // A scalar is reported once read; a list or map where it starts.
  return Error{invalid_type_text(unexpected(v), expected),
               where(scalar(v) ? v.end : v.begin)};
}

// For a value of the right kind but outside the accepted range, such as 70000 for a u16;
// invalid_type is for the wrong kind.
Error Decoder::invalid_value(const Value& v, std::string_view expected) const {
  return Error{fmt::format("invalid value: {}, expected {}", unexpected(v), expected),
               where(scalar(v) ? v.end : v.begin)};
}

// `length` is passed in because it need not be the array's size; Record gives the index of the
// field that found no element.
Error Decoder::invalid_length(const Value& array, std::size_t length, std::string_view expected) const {
  return Error{fmt::format("invalid length {}, expected {}", length, expected), where(array.end)};
}

// Points to the end of the object, since only there is it certain that the field is absent.
Error Decoder::missing_field(const Value& object, std::string_view name) const {
  return Error{fmt::format("missing field `{}`", name), where(object.end)};
}

Error Decoder::duplicate_field(const Member& m) const {
  return Error{fmt::format("duplicate field `{}`", m.key), where(m.key_end)};
}

Error Decoder::unknown_field(const Member& m, std::span<const std::string_view> expected) const {
  return Error{fmt::format("unknown field `{}`, {}", m.key, one_of(expected, "there are no fields")),
               where(m.key_end)};
}

// The offending name is shown only when quoting input is allowed and the value is a string; the
// accepted names are listed either way.
Error Decoder::unknown_variant(const Value& v, std::span<const std::string_view> variants) const {
  std::string names = one_of(variants, "there are no variants");
  if (quote_ == Quote::input && v.is_string())
    return Error{fmt::format("unknown variant `{}`, {}", v.string, names), where(v.end)};
  return Error{fmt::format("unknown variant, {}", names), where(v.end)};
}

// With text and no pin, this reads like a parser error at the first byte of the extra element.
// Otherwise the message gives the full length of the array.
Error Decoder::too_many_elements(const Value& array, std::size_t first_extra) const {
  // Read whole before judging (pinned), the extra element is not a stray character.
  if (text_ && pinned_ == no_offset && first_extra < array.array.size())
    return Error{"trailing characters", where(array.array[first_extra].begin, true)};
  return Error{fmt::format("invalid length {}, expected fewer elements in array", array.array.size()),
               where(array.end)};
}

Error Decoder::custom(const Value& v, std::string message) const { return Error{std::move(message), where(v.end)}; }

Error Decoder::at_offset(std::string message, std::size_t offset, bool counting_byte) const {
  return Error{std::move(message), where(offset, counting_byte)};
}

// Returns the index of the matching name, compared exactly, so the order of `names` must agree
// with what the caller maps the index to.
std::expected<std::size_t, Error> Decoder::variant(const Value& v, std::initializer_list<std::string_view> names,
                                                   std::string_view expected) const {
  if (v.fault) return std::unexpected(*v.fault);
  if (!v.is_string()) return std::unexpected(invalid_type(v, expected));
  std::size_t i = 0;
  for (std::string_view n : names) {
    if (n == v.string) return i;
    ++i;
  }
  return std::unexpected(unknown_variant(v, std::span<const std::string_view>(names.begin(), names.size())));
}

// Splits a value into its variant index and the remaining content. With tag key "type" and
// variants a and b, {"type":"b","x":1} gives variant 1 and content {"x":1}; the array ["b",1]
// gives variant 1 and content [1].
std::expected<Tagged, Error> Decoder::internally_tagged(const Value& v, std::string_view tag_key,
                                                         std::initializer_list<std::string_view> variants,
                                                         std::string_view expected) const {
  Tagged t;
  if (v.fault) return std::unexpected(*v.fault);
  if (v.is_array()) {
    if (v.array.empty()) return std::unexpected(invalid_length(v, 0, expected));
    auto k = variant(v.array[0], variants);
    if (!k) return std::unexpected(std::move(k.error()));
    t.variant = *k;
    t.content.type = Value::Type::array;
    t.content.array.assign(v.array.begin() + 1, v.array.end());
    // The content keeps the span of the whole value, so errors found in it later still point into
    // the source text.
    t.content.begin = v.begin;
    t.content.end = v.end;
    return t;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, expected));
  const Member* tag = nullptr;
  t.content.type = Value::Type::object;
  t.content.begin = v.begin;
  t.content.end = v.end;
  for (const Member& m : v.object) {
    if (m.key_fault) return std::unexpected(*m.key_fault);
    if (m.key != tag_key) {
      // The tag may stand anywhere, so other members are copied in order without being decoded.
      // Faults on their values travel along and show up when the content is read.
      t.content.object.push_back(m);
      continue;
    }
    // Checked here because the tag is removed from the content, where a Record could no longer
    // notice the repetition.
    if (tag) return std::unexpected(duplicate_field(m));
    tag = &m;
    auto k = variant(m.value, variants);
    if (!k) return std::unexpected(std::move(k.error()));
    t.variant = *k;
  }
  if (!tag) return std::unexpected(missing_field(v, tag_key));
  return t;
}

// ---- built-in decoders ----------------------------------------------------

Status json_decode(const Decoder& d, const Value& v, bool& out) {
  if (v.fault) return std::unexpected(*v.fault);
  if (v.type != Value::Type::boolean) return std::unexpected(d.invalid_type(v, "a boolean"));
  out = v.boolean;
  return {};
}

Status json_decode(const Decoder& d, const Value& v, std::string& out) {
  if (v.fault) return std::unexpected(*v.fault);
  if (!v.is_string()) return std::unexpected(d.invalid_type(v, "a string"));
  out = v.string;
  return {};
}

namespace {

template <class T>
Status decode_integer(const Decoder& d, const Value& v, T& out, std::string_view name) {
  if (v.fault) return std::unexpected(*v.fault);
  if (v.type == Value::Type::unsigned_integer) {
    // Compared as 64-bit unsigned, so nothing is narrowed before the check: 70000 for a u16
    // exceeds 65535 and is refused.
    if (v.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(d.invalid_value(v, name));
    out = static_cast<T>(v.unsigned_integer);
    return {};
  }
  if (v.type == Value::Type::integer) {
    // Type::integer holds negative numbers only, so an unsigned target can refuse it without
    // looking at the number.
    if constexpr (std::is_unsigned_v<T>) {
      return std::unexpected(d.invalid_value(v, name));
    } else {
      if (v.integer < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
        return std::unexpected(d.invalid_value(v, name));
      out = static_cast<T>(v.integer);
      return {};
    }
  }
  // Floating values are not converted, even whole ones such as 1.0. That includes integers too
  // large for 64 bits, which the parser keeps as doubles.
  return std::unexpected(d.invalid_type(v, name));
}

}  // namespace

Status json_decode(const Decoder& d, const Value& v, std::int64_t& out) { return decode_integer(d, v, out, "i64"); }
Status json_decode(const Decoder& d, const Value& v, std::int32_t& out) { return decode_integer(d, v, out, "i32"); }
Status json_decode(const Decoder& d, const Value& v, std::uint64_t& out) { return decode_integer(d, v, out, "u64"); }
Status json_decode(const Decoder& d, const Value& v, std::uint32_t& out) { return decode_integer(d, v, out, "u32"); }
Status json_decode(const Decoder& d, const Value& v, std::uint16_t& out) { return decode_integer(d, v, out, "u16"); }

Status json_decode(const Decoder& d, const Value& v, double& out) {
  if (v.fault) return std::unexpected(*v.fault);
  switch (v.type) {
    case Value::Type::floating: out = v.floating; return {};
    case Value::Type::integer: out = static_cast<double>(v.integer); return {};
    // Whole numbers are accepted for a double, but beyond 2^53 they may be rounded:
    // 9007199254740993 becomes 9007199254740992.
    case Value::Type::unsigned_integer: out = static_cast<double>(v.unsigned_integer); return {};
    default: return std::unexpected(d.invalid_type(v, "f64"));
  }
}

Status json_decode(const Decoder&, const Value& v, Value& out) {
  // Copying the tree counts as reading all of it, so faults at every level matter here, not just
  // the one on `v`.
  if (const Error* f = first_fault(v)) return std::unexpected(*f);
  out = v;
  return {};
}

Status json_decode(const Decoder&, const Value& v, nlohmann::ordered_json& out) {
  if (const Error* f = first_fault(v)) return std::unexpected(*f);
  out = to_ordered_json(v);
  return {};
}

}  // namespace base::json

namespace base {

json::Status json_decode(const json::Decoder& d, const json::Value& v, Uuid& out) {
  if (v.fault) return std::unexpected(*v.fault);
  if (!v.is_string()) return std::unexpected(d.invalid_type(v, "a UUID string"));
  auto u = Uuid::parse(v.string);
  // The UUID parser's own message is passed on, placed at the end of the string.
  if (!u) return std::unexpected(d.custom(v, u.error()));
  out = *u;
  return {};
}

}  // namespace base

namespace base::json {

// ---- records --------------------------------------------------------------

Status Record::finish() {
  // Call after the fields are registered. An object is matched by name, an array by position
  // unless object_only_ is set; anything else is a type error.
  if (v_.fault) return std::unexpected(*v_.fault);
  if (v_.is_object()) return finish_object();
  if (v_.is_array() && !object_only_) return finish_array();
  return std::unexpected(d_.invalid_type(v_, expected_));
}

// Decodes members in the order of the input, not of the fields, and stops at the first error.
// Targets written before that keep their new values, so a failed record may be partly filled.
Status Record::finish_object() {
  std::vector<bool> seen(fields_.size(), false);
  for (const Member& m : v_.object) {
    // Every key is read; an unknown key's value is skipped unread.
    if (m.key_fault) return std::unexpected(*m.key_fault);
    auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == m.key; });
    if (it == fields_.end()) {
      // The names of all registered fields are gathered here, for the message alone.
      if (deny_unknown_) {
        std::vector<std::string_view> names;
        for (const Field& f : fields_) names.push_back(f.name);
        return std::unexpected(d_.unknown_field(m, names));
      }
      continue;
    }
    std::size_t k = static_cast<std::size_t>(it - fields_.begin());
    // Tested before decoding, so a repeated field does not overwrite the first value.
    if (seen[k]) return std::unexpected(d_.duplicate_field(m));
    seen[k] = true;
    if (auto s = it->decode(d_, m.value); !s) return s;
  }
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    if (seen[k]) continue;
    const Field& f = fields_[k];
    if (f.presence == Presence::required) return std::unexpected(d_.missing_field(v_, f.name));
    // Absent optional or defaulted fields keep what the caller put there.
  }
  return {};
}

// Elements are taken in the order in which the fields were registered, so changing that order
// changes the accepted array form.
Status Record::finish_array() {
  const std::string with = fmt::format("{} with {} element{}", expected_, fields_.size(), fields_.size() == 1 ? "" : "s");
  const auto& items = v_.array;
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    if (k >= items.size()) {
      // Only defaulted fields may be missing from an array; an optional one, which an object may
      // omit, is an error here. With two required fields, [1] fails with "invalid length 1".
      if (fields_[k].presence == Presence::defaulted) continue;
      return std::unexpected(d_.invalid_length(v_, k, with));
    }
    if (auto s = fields_[k].decode(d_, items[k]); !s) return s;
  }
  // Checked last, so an error in one of the expected elements is reported before a surplus one.
  if (items.size() > fields_.size()) return std::unexpected(d_.too_many_elements(v_, fields_.size()));
  return {};
}

// ---- writers --------------------------------------------------------------

std::string write_compact(const nlohmann::ordered_json& j) {
  // No indentation and no escaping of non-ASCII text. Invalid UTF-8 is written as U+FFFD, where
  // the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Writes compact text with sorted object keys and escaped slashes: {"b":1,"a":"x/y"} becomes
// {"a":"x\/y","b":1}. Arrays keep their order.
std::string write_sorted(const nlohmann::ordered_json& j) {
  // nlohmann::json keeps object keys in a std::map: sorted bytewise.
  nlohmann::json sorted = j;
  std::string text = sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // "/" can only occur inside strings in JSON text, so this is an escape.
  std::string out;
  // Room for a few added backslashes; with more slashes the string simply grows.
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/') out += "\\/";
    else out += c;
  }
  return out;
}

}  // namespace base::json
