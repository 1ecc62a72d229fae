/*
 * Cuts server bytes into whole responses, reads each into a Response, and quotes outgoing
 * arguments. Bytes pass through response_end first, which says where the first response stops;
 * that slice goes to parse_response, which splits off the leading words and gives LIST, SEARCH and
 * FETCH bodies to the Tokenizer. Both stages recognise literals through literal_size, so a change
 * to its syntax moves them together.
 */
#include "src/email/imap/protocol.hpp"

#include <charconv>

#include "base/text.hpp"

namespace kestrova::email::imap {
namespace {

std::unexpected<std::string> unreadable() { return std::unexpected(std::string(kUnreadable)); }

// The literal size announced at the end of `line` ("{12}" or "{12+}").
std::optional<std::size_t> literal_size(std::string_view line) {
  // The brace must be the last byte, so callers pass the line without its CRLF. For "x {12+}" open
  // is 2 and digits is first "12+", then "12".
  if (!line.ends_with('}')) return std::nullopt;
  const auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Without the unsigned cast, bytes from 0x80 up would compare as negative where char is signed,
// and end the atom. Backslash passes, so \Seen is one atom.
bool is_atom_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f && c != '(' && c != ')' && c != '{' && c != '"';
}

// Recursive descent: values() reads a sequence, value() one item, calling values() again for a
// list. Both advance the shared pos_, the first unread byte, so the closing parenthesis is
// consumed by the inner call.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view data) : data_(data) {}

  std::expected<std::vector<Value>, std::string> values(bool in_list) {
    std::vector<Value> out;
    while (true) {
      while (pos_ < data_.size() && data_[pos_] == ' ') ++pos_;
      if (pos_ >= data_.size()) {
        if (in_list) return unreadable();
        return out;
      }
      if (data_[pos_] == ')') {
        if (!in_list) return unreadable();
        ++pos_;
        return out;
      }
      auto v = value();
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
  }

 private:
  std::expected<Value, std::string> value() {
    const char c = data_[pos_];
    Value v;
    if (c == '(') {
      ++pos_;
      auto items = values(true);
      if (!items) return std::unexpected(std::move(items.error()));
      v.kind = Value::Kind::List;
      v.items = std::move(*items);
      return v;
    }
    if (c == '"') {
      ++pos_;
      v.kind = Value::Kind::String;
      while (true) {
        if (pos_ >= data_.size()) return unreadable();
        char d = data_[pos_++];
        if (d == '"') return v;
        if (d == '\\') {
          if (pos_ >= data_.size()) return unreadable();
          // The escaped byte skips the quote test above, so \" does not end the string, but a CR
          // or LF is still refused below.
          d = data_[pos_++];
        }
        if (d == '\r' || d == '\n') return unreadable();
        v.text += d;
      }
    }
    if (c == '{') {
      const auto close = data_.find('}', pos_);
      if (close == std::string_view::npos || data_.substr(close + 1, 2) != "\r\n") return unreadable();
      auto n = literal_size(data_.substr(pos_, close + 1 - pos_));
      // The CRLF found above proves that close + 3 lies within data_, so the subtraction cannot
      // wrap, however large the announced size.
      if (!n || data_.size() - (close + 3) < *n) return unreadable();
      v.kind = Value::Kind::String;
      v.text = std::string(data_.substr(close + 3, *n));
      pos_ = close + 3 + *n;
      return v;
    }
    const std::size_t start = pos_;
    while (pos_ < data_.size() && is_atom_char(data_[pos_])) ++pos_;
    // A control byte or DEL ends up here. Without this exit pos_ would stand still and values()
    // would collect empty atoms forever.
    if (pos_ == start) return unreadable();
    v.text = std::string(data_.substr(start, pos_ - start));
    if (base::text::equals_ignore_ascii_case(v.text, "NIL")) v.kind = Value::Kind::Nil;
    return v;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

// Cuts at one space and moves rest past it; without a space the word is all of rest. Two spaces in
// a row yield an empty word.
std::string_view next_word(std::string_view& rest) {
  const auto sp = rest.find(' ');
  std::string_view word = rest.substr(0, sp);
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  return word;
}

bool is_status(std::string_view upper) {
  return upper == "OK" || upper == "NO" || upper == "BAD" || upper == "BYE" || upper == "PREAUTH";
}

// "[UIDVALIDITY 7] ok" gives code UIDVALIDITY and code_args "7"; an unclosed bracket leaves both
// empty without failing the response.
void read_resp_text(Response& r, std::string_view rest) {
  r.text = std::string(rest);
  if (!rest.starts_with('[')) return;
  const auto close = rest.find(']');
  if (close == std::string_view::npos) return;
  std::string_view inner = rest.substr(1, close - 1);
  r.code = base::text::ascii_upper(next_word(inner));
  r.code_args = std::string(inner);
}

}  // namespace

std::expected<std::string, std::string> quoted_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // A line end inside an argument would cut the command in two, so the text is refused, not
    // altered.
    if (c == '\r' || c == '\n' || c == '\0') return std::unexpected(std::string(kLineBreak));
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool Value::is_atom(std::string_view name) const {
  return kind == Kind::Atom && base::text::equals_ignore_ascii_case(text, name);
}

std::optional<std::uint32_t> Value::number() const {
  if (kind != Kind::Atom || text.empty() || text.front() == '+') return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Restarts from the front on each call. In "a {3}\r\nxyz b\r\n" the first CRLF is at 5, the
// literal fills 7 to 9, the search resumes at 10 and the result is 14. Jumping over literals keeps
// a CRLF inside one from ending the response.
std::optional<std::size_t> response_end(std::string_view buffer) {
  std::size_t pos = 0;
  while (true) {
    const auto crlf = buffer.find("\r\n", pos);
    if (crlf == std::string_view::npos) return std::nullopt;
    auto n = literal_size(buffer.substr(pos, crlf - pos));
    if (!n) return crlf + 2;
    const std::size_t after = crlf + 2;
    if (buffer.size() - after < *n) return std::nullopt;
    pos = after + *n;
  }
}

std::expected<std::vector<Value>, std::string> tokenize(std::string_view data) {
  return Tokenizer(data).values(false);
}

std::expected<Response, std::string> parse_response(std::string_view raw) {
  if (!raw.ends_with("\r\n")) return unreadable();
  raw.remove_suffix(2);
  Response r;
  if (raw.starts_with('+')) {
    r.kind = Response::Kind::Continuation;
    r.text = std::string(raw.substr(raw.starts_with("+ ") ? 2 : 1));
    return r;
  }
  std::string_view rest = raw;
  std::string_view first = next_word(rest);
  if (first.empty()) return unreadable();
  if (first != "*") {
    r.kind = Response::Kind::Tagged;
    r.tag = std::string(first);
    r.status = base::text::ascii_upper(next_word(rest));
    if (r.status != "OK" && r.status != "NO" && r.status != "BAD") return unreadable();
    read_resp_text(r, rest);
    return r;
  }
  std::string_view word = next_word(rest);
  // Borrows number() for the test, so digits that overflow 32 bits are taken as the data name
  // instead.
  Value probe{Value::Kind::Atom, std::string(word), {}};
  if (auto n = probe.number()) {
    r.number = n;
    word = next_word(rest);
  }
  const std::string upper = base::text::ascii_upper(word);
  if (upper.empty()) return unreadable();
  if (!r.number && is_status(upper)) {
    r.status = upper;
    read_resp_text(r, rest);
    return r;
  }
  r.name = upper;
  // Other data skips the tokenizer, so syntax it cannot read does not fail those responses.
  if (r.name == "LIST" || r.name == "SEARCH" || r.name == "FETCH") {
    auto values = tokenize(rest);
    if (!values) return std::unexpected(std::move(values.error()));
    r.values = std::move(*values);
  } else {
    r.text = std::string(rest);
  }
  return r;
}

}  // namespace kestrova::email::imap
