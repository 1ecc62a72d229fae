#pragma once
// Strict JSON reading with exact, position-carrying error texts, typed
// decoding of records, and the two compact writers.
//
// Reading text (positions are 1-based lines and byte columns):
//
//   auto doc = base::json::parse(text);                 // syntax only
//   if (!doc) return doc.error().text();                // "... at line 1 column 7"
//   nlohmann::ordered_json j = base::json::to_ordered_json(doc->root);
//
//   base::json::ParseOptions o; o.reject_duplicate_keys = true;   // any repeated key fails
//
// Decoding a record (both from text and from an already parsed value):
//
//   struct Creds { std::string username; std::string password; std::optional<bool> keep; };
//   // Found by argument-dependent lookup: define it in Creds' namespace.
//   base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, Creds& c) {
//     return d.record(v, "struct CitiusCredentials")
//         .field("username", c.username)           // required
//         .field("password", c.password)
//         .field("keep", c.keep)                   // std::optional: may be absent or null
//         .finish();                               // object form or array form
//   }
//   auto creds = base::json::decode_text<Creds>(stored);   // text path: positions, "trailing characters"
//   auto args  = base::json::decode_value<Creds>(j);       // value path (nlohmann value): no positions
//   // error().text() = "missing field `password` at line 1 column 16"
//
// Record options: .field(name, out, Presence::defaulted) keeps `out` when the
// key is absent (also absent from the array form); .deny_unknown_fields();
// .object_only() refuses the array form. Unknown keys are skipped otherwise.
// Unit-variant enums: d.variant(v, {"imap", "graph"}) gives the index.
// Decoder::quoting(Quote::none) keeps input out of every text (for secrets):
// "invalid type: string, expected a boolean", "unknown variant, expected ...".
// Decoder::pinned_at_end(v) reports every position at the end of v (for
// values decoded after the whole enclosing value was read).
//
// A Decoder made from a Document points into it: keep the Document alive while
// decoding. The whole text is read before decoding starts, so a syntax error
// anywhere wins over a type error earlier in the text; text after the value
// is the one exception (decode_text judges the value first).
//
// Writers: write_compact (the ordered_json keys in insertion order) and
// write_sorted (keys sorted bytewise at every level, "/" written as "\/").
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace base::json {

// Line is 1-based; column is the number of bytes read on that line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Error {
  std::string message;
  std::optional<Position> position;
  // message, plus " at line L column C" when a position is known.
  std::string text() const;
};

using Status = std::expected<void, Error>;

inline constexpr std::size_t no_offset = static_cast<std::size_t>(-1);

struct Member;

// A parsed value. Offsets are byte offsets into the parsed text (no_offset for
// values that did not come from text).
struct Value {
  enum class Type { null, boolean, integer, unsigned_integer, floating, string, array, object };
  Type type = Type::null;
  bool boolean = false;
  std::int64_t integer = 0;            // Type::integer (negative values)
  std::uint64_t unsigned_integer = 0;  // Type::unsigned_integer (zero and positive)
  double floating = 0;
  std::string string;
  std::vector<Value> array;
  std::vector<Member> object;  // in text order, repeated keys kept
  std::size_t begin = no_offset;  // first byte of the value
  std::size_t end = no_offset;    // one past its last byte
  // Set when the value itself cannot be read (a number out of range, a bad
  // surrogate escape, nesting past the limit; see defer_value_faults): the
  // error reading it gives. Its content is then a stand-in.
  std::shared_ptr<const Error> fault;

  bool is_null() const { return type == Type::null; }
  bool is_object() const { return type == Type::object; }
  bool is_array() const { return type == Type::array; }
  bool is_string() const { return type == Type::string; }
  bool is_number() const {
    return type == Type::integer || type == Type::unsigned_integer || type == Type::floating;
  }
  // The first member with this key, or nullptr.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  std::size_t key_end = no_offset;  // one past the key's closing quote
  std::shared_ptr<const Error> key_fault;  // as Value::fault, for the key
  Value value;
};

struct Document {
  std::string text;
  Value root;
  // Set instead of failing when ParseOptions::defer_trailing_characters is on.
  std::optional<Error> trailing;
  Position position_at(std::size_t offset) const;
};

// Arrays and objects nesting this many levels are refused, in text and in
// parsed values alike ("recursion limit exceeded" rather than running out of
// stack); one level fewer is read.
inline constexpr std::size_t max_nesting = 128;

struct ParseOptions {
  bool reject_duplicate_keys = false;  // "duplicate field `k`" after the repeated key
  std::size_t max_depth = max_nesting;
  // Text after the value is kept in Document::trailing rather than failing,
  // so a decoding error in the value can be reported first.
  bool defer_trailing_characters = false;
  // Faults that only matter once a value is read (a number out of range, a
  // lone or broken surrogate escape, nesting past max_depth) are kept in
  // Value::fault / Member::key_fault instead of failing, so that a value no
  // decoder reads is skipped whatever it holds. Syntax errors still fail.
  bool defer_value_faults = false;
};

// The whole text must be one JSON value, optionally surrounded by whitespace.
std::expected<Document, Error> parse(std::string_view text, ParseOptions options = {});

// Line and column of a byte offset in text.
Position position_in(std::string_view text, std::size_t offset);

nlohmann::ordered_json to_ordered_json(const Value& v);   // repeated keys: the last one wins
// No offsets. Arrays and objects at max_nesting levels come out empty
// (decode_value refuses such values before converting them).
Value from_ordered_json(const nlohmann::ordered_json& j);
// True when arrays and objects nest max_nesting levels or more in j.
bool nested_too_deep(const nlohmann::ordered_json& j);
// The first fault (Value::fault, Member::key_fault) in v, in text order.
const Error* first_fault(const Value& v);

// ---- outside text into nlohmann values ----
// Values nested past the limit must never be built: copying, writing or
// even growing one recurses once per level. These passes look at the text
// alone, linearly, building nothing; text that is not JSON still gets an
// answer (reading it then fails).

// How many levels arrays and objects nest in text (brackets inside strings
// do not count); counting stops at `stop_at`.
std::size_t nesting_of(std::string_view text, std::size_t stop_at = max_nesting);

// One member of a top-level object, as text: the key without its quotes
// (escapes left as written), the value's text, and how many levels arrays
// and objects nest in that value. plain_key: the key is verbatim (see
// below); plain_string: the value is a string whose text is verbatim.
struct MemberText {
  std::string_view key;
  std::string_view value;
  std::size_t nesting = 0;
  bool plain_key = true;
  bool plain_string = true;
};
// Visits the members of the object text in order; false when text is not an
// object the pass could walk to its end (members before the fault were
// visited).
bool for_each_member(std::string_view text, const std::function<void(const MemberText&)>& visit);

// True when s between quotes is the JSON string s, both ways: ASCII from
// space to DEL without quote or backslash (no escapes; nothing to check as
// UTF-8).
bool verbatim(std::string_view s);

// A member's key or value as for_each_member gives them, read on its own:
// a verbatim key and a count (such as a call's id) are taken as they stand,
// which for small values is much cheaper than the parser; anything else
// goes through the parser. Nullopt when it is not JSON (a key: not a JSON
// string). A value's nesting must have been checked. (A verbatim string
// value, which for_each_member tells, is its text between the quotes.)
std::optional<std::string> read_member_key(std::string_view key);
std::optional<nlohmann::ordered_json> read_member_value(std::string_view value);

enum class ReadFault { not_json, too_deep };
// text as an ordered_json value; refused as too deep, before anything is
// built, when it nests max_nesting levels or more.
std::expected<nlohmann::ordered_json, ReadFault> read_ordered_json(std::string_view text);

enum class Quote { input, none };
enum class Presence { automatic, required, optional, defaulted };

class Record;

// The variant named by a tag key, and the value's other content (see
// Decoder::internally_tagged).
struct Tagged {
  std::size_t variant = 0;
  Value content;
};

class Decoder {
 public:
  Decoder() = default;                        // value path
  explicit Decoder(const Document& document)  // text path
      : text_(&document.text) {}

  Decoder quoting(Quote q) const { Decoder d = *this; d.quote_ = q; return d; }
  Decoder pinned_at_end(const Value& v) const {
    Decoder d = *this;
    if (v.end != no_offset) d.pinned_ = v.end;
    return d;
  }
  bool text_path() const { return text_ != nullptr; }
  Quote quote() const { return quote_; }

  // "null", "boolean `true`", "integer `5`", "floating point `1.5`",
  // "string \"x\"", "sequence", "map" (the value left out under Quote::none).
  std::string unexpected(const Value& v) const;

  Error invalid_type(const Value& v, std::string_view expected) const;
  Error invalid_value(const Value& v, std::string_view expected) const;
  Error invalid_length(const Value& array, std::size_t length, std::string_view expected) const;
  Error missing_field(const Value& object, std::string_view name) const;
  Error duplicate_field(const Member& m) const;
  Error unknown_field(const Member& m, std::span<const std::string_view> expected) const;
  Error unknown_variant(const Value& v, std::span<const std::string_view> variants) const;
  // Too many elements: "trailing characters" at the extra element (text) or
  // "invalid length N, expected fewer elements in array" (value).
  Error too_many_elements(const Value& array, std::size_t first_extra) const;
  // Any text, at the end of v.
  Error custom(const Value& v, std::string message) const;
  // Any text at a byte offset (before_peek: the byte at offset is counted).
  Error at_offset(std::string message, std::size_t offset, bool counting_byte = false) const;

  template <class T>
  std::expected<T, Error> decode(const Value& v) const;

  Record record(const Value& v, std::string_view expected) const;

  // A unit variant written as a string; its index in names.
  std::expected<std::size_t, Error> variant(const Value& v, std::initializer_list<std::string_view> names,
                                            std::string_view expected = "variant identifier") const;

  // An enum whose variant is named by the string under tag_key inside the
  // object ({"kind":"imap",...}), or by the first element of an array form
  // (["imap", fields...]). content is the object without the tag member, or
  // the array without its first element; decode it with a Record, usually
  // through pinned_at_end(v), as its fields are judged once v is read whole.
  // expected names the whole value ("internally tagged enum EmailSecret").
  std::expected<Tagged, Error> internally_tagged(const Value& v, std::string_view tag_key,
                                                 std::initializer_list<std::string_view> variants,
                                                 std::string_view expected) const;

 private:
  std::optional<Position> where(std::size_t offset, bool counting_byte = false) const;
  const std::string* text_ = nullptr;
  Quote quote_ = Quote::input;
  std::size_t pinned_ = no_offset;
};

}  // namespace base::json

namespace base {
class Uuid;
// A UUID string in any form Uuid::parse accepts; otherwise the parser's text.
json::Status json_decode(const json::Decoder& d, const json::Value& v, Uuid& out);
}  // namespace base

namespace base::json {

// "invalid type: <found>, expected <expected>": the decoders' type mismatch,
// whichever way each names the value it found.
std::string invalid_type_text(std::string_view found, std::string_view expected);

// Built-in decoders. A type of your own gets a json_decode in its namespace.
Status json_decode(const Decoder& d, const Value& v, bool& out);
Status json_decode(const Decoder& d, const Value& v, std::string& out);
Status json_decode(const Decoder& d, const Value& v, std::int64_t& out);
Status json_decode(const Decoder& d, const Value& v, std::int32_t& out);
Status json_decode(const Decoder& d, const Value& v, std::uint64_t& out);
Status json_decode(const Decoder& d, const Value& v, std::uint32_t& out);
Status json_decode(const Decoder& d, const Value& v, std::uint16_t& out);
Status json_decode(const Decoder& d, const Value& v, double& out);
Status json_decode(const Decoder& d, const Value& v, Value& out);                   // anything
Status json_decode(const Decoder& d, const Value& v, nlohmann::ordered_json& out);  // anything

template <class T>
Status json_decode(const Decoder& d, const Value& v, std::optional<T>& out);
template <class T>
Status json_decode(const Decoder& d, const Value& v, std::vector<T>& out);

template <class T>
Status json_decode(const Decoder& d, const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto s = json_decode(d, v, inner); !s) return s;
  out = std::move(inner);
  return {};
}

template <class T>
Status json_decode(const Decoder& d, const Value& v, std::vector<T>& out) {
  if (v.fault) return std::unexpected(*v.fault);
  if (!v.is_array()) return std::unexpected(d.invalid_type(v, "a sequence"));
  std::vector<T> items;
  items.reserve(v.array.size());
  for (const Value& e : v.array) {
    T item{};
    if (auto s = json_decode(d, e, item); !s) return std::unexpected(std::move(s.error()));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
std::expected<T, Error> Decoder::decode(const Value& v) const {
  T out{};
  if (auto s = json_decode(*this, v, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A struct read from an object (keys in any order) or from an array (fields in
// declaration order). Fields are visited in the order the input gives them, so
// a present key's type error wins over a missing field.
class Record {
 public:
  Record(const Decoder& d, const Value& v, std::string_view expected) : d_(d), v_(v), expected_(expected) {}

  template <class T>
  Record& field(std::string_view name, T& out, Presence presence = Presence::automatic) {
    if (presence == Presence::automatic) presence = is_optional<T>::value ? Presence::optional : Presence::required;
    fields_.push_back({name, presence, [&out](const Decoder& d, const Value& v) { return json_decode(d, v, out); }});
    return *this;
  }
  // A field decoded by fn(decoder, value) -> Status.
  Record& field_with(std::string_view name, std::function<Status(const Decoder&, const Value&)> fn,
                     Presence presence = Presence::required) {
    if (presence == Presence::automatic) presence = Presence::required;
    fields_.push_back({name, presence, std::move(fn)});
    return *this;
  }
  Record& deny_unknown_fields() { deny_unknown_ = true; return *this; }
  Record& object_only() { object_only_ = true; return *this; }

  Status finish();

 private:
  struct Field {
    std::string_view name;
    Presence presence;
    std::function<Status(const Decoder&, const Value&)> decode;
  };
  Status finish_object();
  Status finish_array();
  Decoder d_;
  const Value& v_;
  std::string expected_;
  std::vector<Field> fields_;
  bool deny_unknown_ = false;
  bool object_only_ = false;
};

inline Record Decoder::record(const Value& v, std::string_view expected) const { return Record(*this, v, expected); }

// Text path: parse (repeated keys allowed; records refuse their own), decode.
// The value is judged before any text after it; keys no record reads are
// skipped whatever valid JSON they hold.
template <class T>
std::expected<T, Error> decode_text(std::string_view text, Quote quote = Quote::input) {
  ParseOptions options;
  options.defer_trailing_characters = true;
  options.defer_value_faults = true;
  auto doc = parse(text, options);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto out = Decoder(*doc).quoting(quote).template decode<T>(doc->root);
  if (out && doc->trailing) return std::unexpected(std::move(*doc->trailing));
  return out;
}

// Value path: decode an already parsed value; texts carry no position.
// A Value from parse() keeps repeated keys, which records then refuse.
template <class T>
std::expected<T, Error> decode_value(const Value& v, Quote quote = Quote::input) {
  return Decoder().quoting(quote).template decode<T>(v);
}
template <class T>
std::expected<T, Error> decode_value(const nlohmann::ordered_json& j, Quote quote = Quote::input) {
  if (nested_too_deep(j)) return std::unexpected(Error{"recursion limit exceeded", std::nullopt});
  return Decoder().quoting(quote).template decode<T>(from_ordered_json(j));
}

// Compact text, keys in the value's own order. Invalid UTF-8 in strings is
// replaced by U+FFFD rather than failing.
std::string write_compact(const nlohmann::ordered_json& j);
// Compact text, keys sorted bytewise at every level, "/" escaped as "\/".
std::string write_sorted(const nlohmann::ordered_json& j);

}  // namespace base::json
