#include "pkg/json/reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "pkg/json/internal.h"

namespace fv::json {

using internal::DecodeRune;
using internal::hexValue;
using internal::plainInStringRun;
using internal::twoByteRun8;

Node::~Node() {
  if (items.empty() && members.empty()) return;
  std::vector<Node> pending;
  auto release = [&pending](Node& n) {
    for (auto& e : n.items) {
      if (!e.items.empty() || !e.members.empty()) pending.push_back(std::move(e));
    }
    for (auto& m : n.members) {
      if (!m.second.items.empty() || !m.second.members.empty()) pending.push_back(std::move(m.second));
    }
  };
  release(*this);
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
    release(n);
  }
}

namespace {

Node makeNode(Node::Kind kind) {
  Node n;
  n.kind = kind;
  return n;
}

// validUTF8 tells whether s holds only whole, valid UTF-8 sequences. It runs over every text
// of every document read, so the common cases go first: ASCII runs eight bytes at a time,
// two-byte sequences (Cyrillic) inline.
bool validUTF8(std::string_view s) {
  const auto* begin = reinterpret_cast<const uint8_t*>(s.data());
  const auto* p = begin;
  const auto* end = begin + s.size();
  while (p < end) {
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ull) break;
        p += 8;
      }
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      if (end - p >= 8 && twoByteRun8(reinterpret_cast<const char*>(p))) {
        p += 8;
        continue;
      }
      if (end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
      continue;
    }
    uint32_t rune;
    size_t n = DecodeRune(s, static_cast<size_t>(p - begin), rune);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// sanitize replaces bytes that are not valid UTF-8 with U+FFFD, as the reference reader does.
std::string sanitize(std::string_view s) {
  if (validUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t rune;
    size_t n = DecodeRune(s, i, rune);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Restored lists the numbers shown to the parser with a clamped exponent: each one's place
// among all the numbers of the text, and its own text.
using Restored = std::vector<std::pair<size_t, std::string>>;

// NumberRestore gives a handler back the own text of a number whose exponent was clamped.
class NumberRestore {
 public:
  void Use(const Restored* list) { list_ = list; }
  // Next is called once for every number, in order: the number's own text when it was
  // clamped, else nothing.
  const std::string* Next() {
    const size_t at = count_++;
    if (list_ == nullptr || next_ >= list_->size() || (*list_)[next_].first != at) return nullptr;
    return &(*list_)[next_++].second;
  }

 private:
  const Restored* list_ = nullptr;
  size_t count_ = 0, next_ = 0;
};

// NodeBuilder builds Nodes straight from the parser's events, keeping members in order and
// duplicate keys as they came.
class NodeBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Node root;
  std::optional<Error> failure;  // a number out of the float range

  void restoreNumbers(const Restored* list) { restore_.Use(list); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    Node n = makeNode(Node::Kind::Object);
    n.members.reserve(16);  // spares the regrowths, each of which moves every member
    push(std::move(n));
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return pop(); }
  bool on_array_begin(boost::system::error_code&) {
    push(makeNode(Node::Kind::Array));
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return pop(); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // A key that arrives in one piece is read straight from the input.
    if (key_.empty()) {
      pendingKey_ = sanitize(std::string_view(s.data(), s.size()));
      return true;
    }
    key_.append(s.data(), s.size());
    pendingKey_ = sanitize(key_);
    key_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    Node n = makeNode(Node::Kind::String);
    if (str_.empty()) {
      n.s = sanitize(std::string_view(s.data(), s.size()));
    } else {
      str_.append(s.data(), s.size());
      n.s = sanitize(str_);
      str_.clear();
    }
    return leaf(std::move(n));
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    num_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    Node n = makeNode(Node::Kind::Int);
    n.i = i;
    n.s = takeNum(s);
    if (n.s == "-0") {
      n.kind = Node::Kind::Double;  // keeps the sign for a float field
      n.d = -0.0;
    }
    return leaf(std::move(n));
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code&) {
    Node n = makeNode(Node::Kind::Uint);
    n.u = u;
    n.s = takeNum(s);
    return leaf(std::move(n));
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
    Node n = makeNode(Node::Kind::Double);
    n.d = d;
    n.s = takeNum(s);
    // Boost's own conversion can be an ulp off for long mantissas; from_chars rounds exactly.
    double exact = 0;
    auto [end, err] = std::from_chars(n.s.data(), n.s.data() + n.s.size(), exact);
    if (err == std::errc() && end == n.s.data() + n.s.size()) n.d = exact;
    if (std::isinf(n.d) && !failure) {
      // kept, and the rest still checked for syntax, which a syntax error there wins over
      failure = Error("json: cannot unmarshal number " + n.s + " into Go value of type float64");
    }
    return leaf(std::move(n));
  }
  bool on_bool(bool b, boost::system::error_code&) {
    Node n = makeNode(Node::Kind::Bool);
    n.b = b;
    return leaf(std::move(n));
  }
  bool on_null(boost::system::error_code&) { return leaf(Node{}); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    Node node;
    std::string key;  // the key this container stands under in its parent
  };

  std::string takeNum(boost::json::string_view s) {
    if (const std::string* own = restore_.Next()) {
      num_.clear();
      return *own;
    }
    if (num_.empty()) return std::string(s.data(), s.size());  // the number came in one piece
    num_.append(s.data(), s.size());
    std::string t = std::move(num_);
    num_.clear();
    return t;
  }
  void push(Node n) {
    stack_.push_back(Frame{std::move(n), std::move(pendingKey_)});
    pendingKey_.clear();
  }
  bool pop() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    pendingKey_ = std::move(f.key);
    return leaf(std::move(f.node));
  }
  bool leaf(Node&& n) {
    if (stack_.empty()) {
      root = std::move(n);
      return true;
    }
    Node& parent = stack_.back().node;
    if (parent.kind == Node::Kind::Object) {
      parent.members.push_back(NodeMember{std::move(pendingKey_), std::move(n)});
      pendingKey_.clear();
    } else {
      parent.items.push_back(std::move(n));
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::string pendingKey_, key_, str_, num_;
  NumberRestore restore_;
};

// quoteChar names a byte in an error text as the reference decoder does: the byte read as the
// code point of the same number, quoted and escaped as a Go literal would be.
std::string quoteChar(char ch) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\\': s += "\\\\"; break;
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s.push_back(kHex[c >> 4]);
        s.push_back(kHex[c & 0xF]);
      } else if (c < 0x80) {
        s.push_back(static_cast<char>(c));
      } else if (c < 0xA1 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        s += "\\u00";
        s.push_back(kHex[c >> 4]);
        s.push_back(kHex[c & 0xF]);
      } else {  // Latin-1 letters and signs, as UTF-8
        s.push_back(static_cast<char>(0xC0 | c >> 6));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
  }
  return s + "'";
}

// SyntaxScanner checks JSON text byte by byte as the reference decoder's scanner does, to
// word a syntax error exactly as it words it. It runs once the parser has failed, and follows
// answers as they arrive: unlike the parser it takes every \u escape, as the decoder does.
class SyntaxScanner {
 public:
  // Feed takes the next piece of a text read as a stream decoder reads it, and tells whether
  // the outcome is settled: the first value is whole, or a syntax error has shown.
  bool Feed(std::string_view piece) {
    const size_t n = piece.size();
    size_t i = 0;
    while (i < n) {
      // Runs that leave the state as it is are passed over in bulk: the plain bytes of texts
      // (the bulk of a large answer), digits, and blanks between tokens.
      switch (state_) {
        case St::kInString:
          i = plainInStringRun(piece, i);
          break;
        case St::k1:
        case St::kDot0:
        case St::kE0:
          while (i < n && digit(piece[i])) ++i;
          break;
        case St::kBeginValue:
        case St::kBeginValueOrEmpty:
        case St::kBeginString:
        case St::kBeginStringOrEmpty:
          while (i < n && space(piece[i])) ++i;
          break;
        case St::kEndValue:
          if (!stack_.empty()) {
            while (i < n && space(piece[i])) ++i;
          }
          break;
        default:
          break;
      }
      if (i == n) break;
      if (step(piece[i++]) || firstValueDone()) return true;
    }
    return false;
  }

  // Check gives the error of text, or nothing when text holds a valid value; stream reads only
  // the first value, as a stream decoder does.
  static std::optional<std::string> Check(std::string_view text, bool stream) {
    SyntaxScanner sc;
    for (char c : text) {
      if (sc.step(c)) return sc.err_;
      if (stream && sc.state_ == St::kEndTop) return std::nullopt;
    }
    // A number at the top level ends only at the next byte: a blank stands in for it.
    if (sc.step(' ')) return stream ? std::string("unexpected EOF") : sc.err_;
    if (sc.state_ == St::kEndTop) return std::nullopt;
    return std::string(stream ? "unexpected EOF" : "unexpected end of JSON input");
  }

 private:
  enum class St {
    kBeginValueOrEmpty, kBeginValue, kBeginStringOrEmpty, kBeginString, kEndValue, kEndTop,
    kInString, kInStringEsc, kEscU, kEscU1, kEscU12, kEscU123, kNeg, k1, k0, kDot, kDot0, kE,
    kESign, kE0, kT, kTr, kTru, kF, kFa, kFal, kFals, kN, kNu, kNul,
  };
  enum class Ps : uint8_t { kObjectKey, kObjectValue, kArrayValue };
  static constexpr size_t kMaxDepth = 10000;

  // A text or literal at the top level is done at its last byte, a number only at the next one.
  bool firstValueDone() const { return state_ == St::kEndTop || (state_ == St::kEndValue && stack_.empty()); }
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // step takes one byte and tells whether it is an error, whose text is then in err_.
  [[gnu::always_inline]] bool step(char c) {
    for (;;) {
      switch (state_) {
        case St::kBeginValueOrEmpty:
          if (space(c)) return false;
          state_ = c == ']' ? St::kEndValue : St::kBeginValue;
          continue;
        case St::kBeginValue:
          if (space(c)) return false;
          switch (c) {
            case '{':
              return push(c, Ps::kObjectKey, St::kBeginStringOrEmpty);
            case '[':
              return push(c, Ps::kArrayValue, St::kBeginValueOrEmpty);
            case '"':
              return to(St::kInString);
            case '-':
              return to(St::kNeg);
            case '0':
              return to(St::k0);
            case 't':
              return to(St::kT);
            case 'f':
              return to(St::kF);
            case 'n':
              return to(St::kN);
            default:
              if (c >= '1' && c <= '9') return to(St::k1);
              return fail(c, "looking for beginning of value");
          }
        case St::kBeginStringOrEmpty:
          if (space(c)) return false;
          if (c == '}') {
            stack_.back() = Ps::kObjectValue;
            state_ = St::kEndValue;
          } else {
            state_ = St::kBeginString;
          }
          continue;
        case St::kBeginString:
          if (space(c)) return false;
          if (c == '"') return to(St::kInString);
          return fail(c, "looking for beginning of object key string");
        case St::kEndValue:
          if (stack_.empty()) {
            state_ = St::kEndTop;
            continue;
          }
          if (space(c)) return false;
          switch (stack_.back()) {
            case Ps::kObjectKey:
              if (c != ':') return fail(c, "after object key");
              stack_.back() = Ps::kObjectValue;
              return to(St::kBeginValue);
            case Ps::kObjectValue:
              if (c == ',') {
                stack_.back() = Ps::kObjectKey;
                return to(St::kBeginString);
              }
              if (c == '}') return pop();
              return fail(c, "after object key:value pair");
            case Ps::kArrayValue:
              if (c == ',') return to(St::kBeginValue);
              if (c == ']') return pop();
              return fail(c, "after array element");
          }
          return false;
        case St::kEndTop:
          if (!space(c)) return fail(c, "after top-level value");
          return false;
        case St::kInString:
          if (c == '"') return to(St::kEndValue);
          if (c == '\\') return to(St::kInStringEsc);
          if (static_cast<unsigned char>(c) < 0x20) return fail(c, "in string literal");
          return false;
        case St::kInStringEsc:
          if (c == 'u') return to(St::kEscU);
          if (std::strchr("bfnrt\\/\"", c) != nullptr && c != '\0') return to(St::kInString);
          return fail(c, "in string escape code");
        case St::kEscU:
        case St::kEscU1:
        case St::kEscU12:
        case St::kEscU123:
          if (!hex(c)) return fail(c, "in \\u hexadecimal character escape");
          state_ = state_ == St::kEscU123 ? St::kInString : static_cast<St>(static_cast<int>(state_) + 1);
          return false;
        case St::kNeg:
          if (c == '0') return to(St::k0);
          if (c >= '1' && c <= '9') return to(St::k1);
          return fail(c, "in numeric literal");
        case St::k1:
          if (digit(c)) return false;
          state_ = St::k0;
          continue;
        case St::k0:
          if (c == '.') return to(St::kDot);
          if (c == 'e' || c == 'E') return to(St::kE);
          state_ = St::kEndValue;
          continue;
        case St::kDot:
          if (digit(c)) return to(St::kDot0);
          return fail(c, "after decimal point in numeric literal");
        case St::kDot0:
          if (digit(c)) return false;
          if (c == 'e' || c == 'E') return to(St::kE);
          state_ = St::kEndValue;
          continue;
        case St::kE:
          state_ = St::kESign;
          if (c == '+' || c == '-') return false;
          continue;
        case St::kESign:
          if (digit(c)) return to(St::kE0);
          return fail(c, "in exponent of numeric literal");
        case St::kE0:
          if (digit(c)) return false;
          state_ = St::kEndValue;
          continue;
        case St::kT:
          return literal(c, 'r', St::kTr, "in literal true (expecting 'r')");
        case St::kTr:
          return literal(c, 'u', St::kTru, "in literal true (expecting 'u')");
        case St::kTru:
          return literal(c, 'e', St::kEndValue, "in literal true (expecting 'e')");
        case St::kF:
          return literal(c, 'a', St::kFa, "in literal false (expecting 'a')");
        case St::kFa:
          return literal(c, 'l', St::kFal, "in literal false (expecting 'l')");
        case St::kFal:
          return literal(c, 's', St::kFals, "in literal false (expecting 's')");
        case St::kFals:
          return literal(c, 'e', St::kEndValue, "in literal false (expecting 'e')");
        case St::kN:
          return literal(c, 'u', St::kNu, "in literal null (expecting 'u')");
        case St::kNu:
          return literal(c, 'l', St::kNul, "in literal null (expecting 'l')");
        case St::kNul:
          return literal(c, 'l', St::kEndValue, "in literal null (expecting 'l')");
      }
    }
  }

  bool to(St next) {
    state_ = next;
    return false;
  }
  bool literal(char c, char want, St next, std::string_view context) {
    if (c != want) return fail(c, context);
    return to(next);
  }
  bool push(char c, Ps ps, St next) {
    if (stack_.size() >= kMaxDepth) return fail(c, "exceeded max depth");
    stack_.push_back(ps);
    return to(next);
  }
  bool pop() {
    stack_.pop_back();
    return to(stack_.empty() ? St::kEndTop : St::kEndValue);
  }
  [[gnu::cold]] bool fail(char c, std::string_view context) {
    err_ = "invalid character " + quoteChar(c) + " " + std::string(context);
    return true;
  }

  St state_ = St::kBeginValue;
  std::vector<Ps> stack_;
  std::string err_;
};

int hex4(std::string_view s, size_t pos) {
  if (pos + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    int d = hexValue(s[i]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// unpairedSurrogatesReplaced gives text with every escape of a surrogate that is not one half
// of a valid pair written as \ufffd (the same length), or nothing when there is none. The
// parser refuses such escapes; the reference decoder reads them as U+FFFD.
std::optional<std::string> unpairedSurrogatesReplaced(std::string_view text) {
  std::optional<std::string> out;
  size_t i = 0;
  while ((i = text.find('\\', i)) != std::string_view::npos) {
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const int first = hex4(text, i + 2);
    if (first < 0xD800 || first > 0xDFFF) {
      i += first < 0 ? 2 : 6;
      continue;
    }
    if (first <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
      const int second = hex4(text, i + 8);
      if (second >= 0xDC00 && second <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return out;
}

// A longer exponent is clamped to this for the parser, which refuses one that does not fit 32
// bits. No number within any bound the reader gets has digits enough to bring a clamped
// exponent back into the float range, so the number reads as it would unclamped.
constexpr std::string_view kClampedExponent = "999999999";

bool numberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// hugeExponentsClamped gives text with every exponent past kClampedExponent clamped to it,
// each such number's own text added to originals, or nothing when there is none.
std::optional<std::string> hugeExponentsClamped(std::string_view text, Restored& originals) {
  std::optional<std::string> out;
  size_t copied = 0, numbers = 0, i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && numberByte(text[i])) ++i;
    const std::string_view num = text.substr(start, i - start);
    const size_t place = numbers++;
    size_t digits = num.find_first_of("eE");
    if (digits == std::string_view::npos) continue;
    ++digits;
    if (digits < num.size() && (num[digits] == '+' || num[digits] == '-')) ++digits;
    const std::string_view exponent = num.substr(digits);
    const size_t lead = exponent.find_first_not_of('0');
    // what is not all digits is a syntax error, which the parser is left to find
    if (lead == std::string_view::npos || exponent.size() - lead <= kClampedExponent.size() ||
        exponent.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    if (!out) out.emplace().reserve(text.size());
    out->append(text.substr(copied, start + digits - copied));
    out->append(kClampedExponent);
    copied = i;
    originals.emplace_back(place, std::string(num));
  }
  if (out) out->append(text.substr(copied));
  return out;
}

boost::json::parse_options parseOptions() {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // invalid bytes become U+FFFD, not a failure
  opt.max_depth = 10000;          // as deep as the reference decoder goes
  return opt;
}

// parseText runs a fresh parser with handler arguments args over text: once more when the
// first run fails and the text has what the parser refuses but the reference decoder reads,
// with unpaired surrogate escapes made U+FFFD and huge exponents clamped (the handler still
// gets those numbers' own text). whole: only blanks may follow the value; stream: the value
// was taken as a stream decoder takes it.
template <class H, class... Args>
Status parseText(std::optional<boost::json::basic_parser<H>>& p, std::string_view text, bool whole, bool stream,
                 const Args&... args) {
  std::optional<std::string> fixed;
  Restored originals;
  bool retried = false;
  for (;;) {
    p.emplace(parseOptions(), args...);
    if (!originals.empty()) p->handler().restoreNumbers(&originals);
    boost::system::error_code ec;
    const size_t used = p->write_some(false, text.data(), text.size(), ec);
    if (!ec) {
      if (whole) {
        for (size_t i = used; i < text.size(); ++i) {
          char c = text[i];
          if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return Error("invalid character " + quoteChar(c) + " after top-level value");
          }
        }
      }
      return {};
    }
    if (!retried) {
      retried = true;
      fixed = unpairedSurrogatesReplaced(text);
      if (auto clamped = hugeExponentsClamped(fixed ? std::string_view(*fixed) : text, originals)) {
        fixed = std::move(clamped);
      }
      if (fixed) {
        text = *fixed;
        continue;
      }
    }
    if (auto err = SyntaxScanner::Check(text, stream)) return Error(std::move(*err));
    // Nothing valid gets here; a limit of the parser that the scanner does not share would.
    return Error("json: cannot unmarshal number into Go value of type float64");
  }
}

Result<Node> parseImpl(std::string_view text, bool whole, bool stream) {
  std::optional<boost::json::basic_parser<NodeBuilder>> p;
  if (auto st = parseText(p, text, whole, stream); !st) return st.error();
  if (p->handler().failure) return *p->handler().failure;
  return std::move(p->handler().root);
}

// A stream decoder skips leading blanks and reads exactly one value.
std::optional<std::string_view> firstValueText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return std::nullopt;
  return text.substr(i);
}

// describe names a value of the wrong type as the reference decoder's error text does.
std::string describe(std::string_view kind, std::string_view numberText, std::string_view type) {
  if (kind != "number") return std::string(kind);
  if (type == "string" || type == "bool" || type.starts_with("[]") || type == "map" || type.starts_with("models.")) {
    return "number";
  }
  return "number " + std::string(numberText);
}

Error typeErrorAt(const std::string& what, std::string_view structName, const std::string& path,
                  std::string_view type) {
  if (structName.empty()) {
    return Error("json: cannot unmarshal " + what + " into Go value of type " + std::string(type));
  }
  return Error("json: cannot unmarshal " + what + " into Go struct field " + std::string(structName) + "." + path +
               " of type " + std::string(type));
}

using detail::Scalar;
using detail::Shape;
using detail::Target;
using detail::Took;

// StreamReader fills a typed target straight from the parser's events. The first wrong type
// is kept and everything after it only checked for syntax, so that a syntax error anywhere
// in the document wins, as with the reference decoder, which checks the whole text first.
// Its own state is on explicit stacks: nesting costs no recursion here.
class StreamReader {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit StreamReader(Target root) : root_(root) { stack_.reserve(8); }

  // failure is the first wrong type met, if any.
  const std::optional<Error>& failure() const { return failure_; }

  void restoreNumbers(const Restored* list) { restore_.Use(list); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) { return begin(true); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return end(); }
  bool on_array_begin(boost::system::error_code&) { return begin(false); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return end(); }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (failure_) return true;
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (failure_) return true;
    // A key that arrives in one piece is read straight from the input.
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) {
      key_.append(s.data(), s.size());
      key = key_;
    }
    std::string fixed;
    if (!validUTF8(key)) {
      fixed = sanitize(key);
      key = fixed;
    }
    if (!tree_.empty()) {
      treeKey_.assign(key);
      key_.clear();
      return true;
    }
    Frame& f = stack_.back();
    if (f.kind == FrameKind::kRecord) {
      f.field = f.target.ops->find(key, f.next);
      pending_ = f.field < 0 ? Target{} : f.target.ops->field(f.target.p, f.field);
    } else if (f.kind == FrameKind::kMap) {
      pending_ = f.target.ops->entry(f.target.p, std::string(key));
    } else {
      pending_ = Target{};
    }
    key_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (failure_) return true;
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (failure_) return true;
    std::string_view text(s.data(), s.size());
    if (!str_.empty()) {
      str_.append(s.data(), s.size());
      text = str_;
    }
    std::string fixed;
    if (!validUTF8(text)) {
      fixed = sanitize(text);
      text = fixed;
    }
    Scalar v;
    v.kind = Scalar::Kind::String;
    v.text = text;
    scalar(v);
    str_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    if (failure_) return true;
    num_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    if (failure_) return true;
    Scalar v;
    v.kind = Scalar::Kind::Int;
    v.i = i;
    v.text = numberText(s);
    if (v.text == "-0") {
      v.kind = Scalar::Kind::Double;  // keeps the sign for a float field
      v.d = -0.0;
    }
    scalar(v);
    num_.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code&) {
    if (failure_) return true;
    Scalar v;
    v.kind = Scalar::Kind::Uint;
    v.u = u;
    v.text = numberText(s);
    scalar(v);
    num_.clear();
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
    if (failure_) return true;
    Scalar v;
    v.kind = Scalar::Kind::Double;
    v.d = d;
    v.text = numberText(s);
    // Boost's own conversion can be an ulp off for long mantissas; from_chars rounds exactly.
    // A number beyond the float range stays infinite: only a field that takes it fails.
    double exact = 0;
    auto [end, err] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), exact);
    if (err == std::errc() && end == v.text.data() + v.text.size()) v.d = exact;
    scalar(v);
    num_.clear();
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    if (failure_) return true;
    Scalar v;
    v.kind = Scalar::Kind::Bool;
    v.b = b;
    scalar(v);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    if (failure_) return true;
    scalar(Scalar{});
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  enum class FrameKind { kRecord, kVector, kMap, kSkip };
  struct Frame {
    FrameKind kind;
    Target target;
    size_t next = 0;  // record: where the search for the next key starts
    int field = -1;   // record: the field being read
  };
  // Building is an array or object of an any-value field, being read.
  struct Building {
    bool object = false;
    Array items;
    Object members;
    std::string key;  // the key it stands under in the object that holds it
  };

  bool begin(bool object) {
    if (failure_) return true;
    if (!tree_.empty()) {
      tree_.push_back(Building{object, {}, {}, std::move(treeKey_)});
      treeKey_.clear();
      return true;
    }
    Target t = resolve(nextTarget());
    if (t.ops == nullptr) {
      stack_.push_back(Frame{FrameKind::kSkip, t});
    } else if (object && t.ops->shape == Shape::kRecord) {
      stack_.push_back(Frame{FrameKind::kRecord, t});
    } else if (object && t.ops->shape == Shape::kMap) {
      stack_.push_back(Frame{FrameKind::kMap, t});
    } else if (!object && t.ops->shape == Shape::kVector) {
      t.ops->clear(t.p);
      stack_.push_back(Frame{FrameKind::kVector, t});
    } else if (t.ops->shape == Shape::kValue) {
      treeTarget_ = t;
      tree_.push_back(Building{object, {}, {}, {}});
    } else {
      mismatch(object ? "object" : "array", t.ops->typeName());
    }
    return true;
  }
  bool end() {
    if (failure_) return true;
    if (tree_.empty()) {
      stack_.pop_back();
      return true;
    }
    Building b = std::move(tree_.back());
    tree_.pop_back();
    treeKey_ = std::move(b.key);
    place(b.object ? Value(std::move(b.members)) : Value(std::move(b.items)));
    return true;
  }
  // place puts a finished value of an any-value field where it belongs.
  void place(Value&& v) {
    if (tree_.empty()) {
      treeTarget_.ops->set(treeTarget_.p, std::move(v));
    } else if (tree_.back().object) {
      tree_.back().members[std::move(treeKey_)] = std::move(v);  // of two equal keys the later wins
      treeKey_.clear();
    } else {
      tree_.back().items.push_back(std::move(v));
    }
  }

  // nextTarget gives where the value that starts now goes.
  Target nextTarget() {
    if (stack_.empty()) return root_;
    Frame& f = stack_.back();
    if (f.kind == FrameKind::kVector) return f.target.ops->append(f.target.p);
    if (f.kind == FrameKind::kSkip) return Target{};
    return std::exchange(pending_, Target{});
  }
  // resolve fills optionals on the way to the value that takes a non-null value.
  static Target resolve(Target t) {
    while (t.ops != nullptr && t.ops->shape == Shape::kOptional) t = t.ops->engage(t.p);
    return t;
  }

  void scalar(const Scalar& v) {
    const bool outOfRange = v.kind == Scalar::Kind::Double && std::isinf(v.d);
    if (!tree_.empty()) {
      if (outOfRange) {
        mismatch(describe("number", v.text, "float64"), "float64");
        return;
      }
      place(valueOf(v));
      return;
    }
    Target t = nextTarget();
    if (t.ops == nullptr) return;
    if (v.kind == Scalar::Kind::Null) {
      // null sets a list, a map, an optional or an any value back to none; other fields,
      // records among them, stay as they are
      if (t.ops->shape == Shape::kValue) {
        t.ops->set(t.p, Value(nullptr));
      } else if (t.ops->clear != nullptr) {
        t.ops->clear(t.p);
      }
      return;
    }
    t = resolve(t);
    if (t.ops->shape == Shape::kValue) {
      if (outOfRange) {
        mismatch(describe("number", v.text, "float64"), "float64");
        return;
      }
      t.ops->set(t.p, valueOf(v));
      return;
    }
    if (t.ops->shape != Shape::kScalar) {
      const std::string type = t.ops->typeName();
      mismatch(describe(kindWord(v), v.text, type), type);
      return;
    }
    Error err;
    switch (outOfRange ? Took::kMismatch : t.ops->take(t.p, v, err)) {
      case Took::kOk:
        break;
      case Took::kMismatch: {
        const std::string type = t.ops->typeName();
        mismatch(describe(kindWord(v), v.text, type), type);
        break;
      }
      case Took::kFailed:
        failure_ = std::move(err);
        break;
    }
  }

  static std::string_view kindWord(const Scalar& v) {
    switch (v.kind) {
      case Scalar::Kind::Null:
        return "null";
      case Scalar::Kind::Bool:
        return "bool";
      case Scalar::Kind::String:
        return "string";
      default:
        return "number";
    }
  }
  static Value valueOf(const Scalar& v) {
    switch (v.kind) {
      case Scalar::Kind::Null:
        return Value(nullptr);
      case Scalar::Kind::Bool:
        return Value(v.b);
      case Scalar::Kind::Int:
        return Value(static_cast<double>(v.i));
      case Scalar::Kind::Uint:
        return Value(static_cast<double>(v.u));
      case Scalar::Kind::Double:
        return Value(v.d);
      case Scalar::Kind::String:
        return Value(std::string(v.text));
    }
    return Value(nullptr);
  }

  // mismatch keeps the wrong-type failure of a value (what) that a field of the given type
  // cannot take, named by where it sits: the innermost record and the field keys leading to it.
  void mismatch(const std::string& what, const std::string& type) {
    std::string_view structName;
    std::string path;
    for (const Frame& f : stack_) {
      if (f.kind != FrameKind::kRecord || f.field < 0) continue;
      structName = f.target.ops->recordName;
      if (!path.empty()) path.push_back('.');
      path += f.target.ops->key(f.field);
    }
    failure_ = typeErrorAt(what, structName, path, type);
  }

  std::string_view numberText(boost::json::string_view s) {
    if (const std::string* own = restore_.Next()) return *own;
    if (num_.empty()) return std::string_view(s.data(), s.size());  // the number came in one piece
    num_.append(s.data(), s.size());
    return num_;
  }

  Target root_;
  Target pending_;  // the target of the key just read
  std::vector<Frame> stack_;
  std::string key_, str_, num_;
  std::optional<Error> failure_;
  std::vector<Building> tree_;  // the open containers of an any-value field
  Target treeTarget_;           // that field
  std::string treeKey_;         // the key just read inside it
  NumberRestore restore_;
};

}  // namespace

Result<Node> Parse(std::string_view text) { return parseImpl(text, true, false); }

Result<Node> ParseFirst(std::string_view text) {
  auto first = firstValueText(text);
  if (!first) return Error("EOF");
  return parseImpl(*first, false, true);
}

namespace detail {

Status Decode(std::string_view text, Target root, bool whole) {
  if (!whole) {
    auto first = firstValueText(text);
    if (!first) return Error("EOF");
    text = *first;
  }
  std::optional<boost::json::basic_parser<StreamReader>> p;
  if (auto st = parseText(p, text, whole, !whole, root); !st) return st;
  if (p->handler().failure()) return *p->handler().failure();
  return {};
}

}  // namespace detail

bool EqualFoldKey(std::string_view a, std::string_view b) {
  // b is a field key (ASCII); a may hold the two non-ASCII letters that fold to k and s
  size_t i = 0;
  for (char cb : b) {
    if (i >= a.size()) return false;
    char lb = (cb >= 'A' && cb <= 'Z') ? static_cast<char>(cb + 32) : cb;
    auto ca = static_cast<unsigned char>(a[i]);
    if (ca < 0x80) {
      char la = (ca >= 'A' && ca <= 'Z') ? static_cast<char>(ca + 32) : static_cast<char>(ca);
      if (la != lb) return false;
      ++i;
    } else if (lb == 'k' && a.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      i += 3;
    } else if (lb == 's' && a.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      i += 2;
    } else {
      return false;
    }
  }
  return i == a.size();
}

Value NodeToValue(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return Value(nullptr);
    case Node::Kind::Bool:
      return Value(n.b);
    case Node::Kind::Int:
      return Value(static_cast<double>(n.i));
    case Node::Kind::Uint:
      return Value(static_cast<double>(n.u));
    case Node::Kind::Double:
      return Value(n.d);
    case Node::Kind::String:
      return Value(n.s);
    case Node::Kind::Array: {
      Array a;
      a.reserve(n.items.size());
      for (const auto& e : n.items) a.push_back(NodeToValue(e));
      return Value(std::move(a));
    }
    case Node::Kind::Object: {
      Object o;
      for (const auto& [k, e] : n.members) o[k] = NodeToValue(e);
      return Value(std::move(o));
    }
  }
  return Value(nullptr);
}

Error TypeError(const Node& n, const DecodeContext& ctx, std::string_view type) {
  std::string_view kind;
  switch (n.kind) {
    case Node::Kind::Null:
      kind = "null";
      break;
    case Node::Kind::Bool:
      kind = "bool";
      break;
    case Node::Kind::Int:
    case Node::Kind::Uint:
    case Node::Kind::Double:
      kind = "number";
      break;
    case Node::Kind::String:
      kind = "string";
      break;
    case Node::Kind::Array:
      kind = "array";
      break;
    case Node::Kind::Object:
      kind = "object";
      break;
  }
  return typeErrorAt(describe(kind, n.s, type), ctx.structName, ctx.Path(), type);
}

std::string DecodeContext::Path() const {
  if (!parent) return std::string();
  std::string up = parent->Path();
  if (up.empty()) return std::string(key);
  up.push_back('.');
  up += key;
  return up;
}

struct FirstValueWatch::Impl {
  // The scanner, not the parser: it refuses nothing that the decoder, with its retry, reads.
  SyntaxScanner scanner;
  bool settled = false;
};

FirstValueWatch::FirstValueWatch() : impl_(std::make_unique<Impl>()) {}
FirstValueWatch::~FirstValueWatch() = default;

bool FirstValueWatch::Feed(std::string_view piece) {
  if (impl_->settled || piece.empty()) return impl_->settled;
  impl_->settled = impl_->scanner.Feed(piece);
  return impl_->settled;
}

}  // namespace fv::json
