/*
 * Implements the lenient JSON model declared in the header: a byte-level reader that appends
 * members to documents, conversions of stored values, member access that creates nested documents
 * on demand, and a writer that emits compact text into one buffer. Read clears the document, then
 * ParseObject or ParseArray loops over ParseValue, which recurses with depth + 1 for each bracket
 * and hangs a new TqzvJSON under the member. Writing runs WriteText → WriteMember → nested
 * WriteText, so nested documents are emitted in place. Free-standing documents live in one
 * function-local static list guarded by its mutex.
 */
#include "qzvJSON.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

using enum TqzvJSONtype;

namespace {

// std::to_chars without a format gives the shortest text that reads back to the same double, e.g.
// 0.1 → "0.1", 1e21 → "1e+21", and it uses "." regardless of locale.
std::string DoubleToText(double v) {
  // Non-finite values have no JSON number form.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// Only space and tab are trimmed; a newline around a number makes conversion fail.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal integer with an optional sign; the whole text must be used.
bool ParseInt64(std::string_view s, int64_t& out) {
  // std::from_chars rejects a leading '+', so one is stripped here; the second check then rejects
  // "++5". Example: " +42 " → "42" → 42, while "12abc" fails because the parse does not reach the
  // end. A value beyond int64 range fails with result_out_of_range.
  s = TrimBlanks(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

bool ParseDouble(std::string_view s, double& out) {
  s = TrimBlanks(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  // chars_format::general accepts fixed and exponent forms but not hexadecimal; the isfinite check
  // rejects "inf" and "nan", which from_chars would otherwise accept.
  auto res = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  return res.ec == std::errc() && res.ptr == s.data() + s.size() && std::isfinite(out);
}

// One code point of UTF-8 text at pos: its length in bytes (1 for a byte that does not start
// a valid sequence), its value (U+FFFD for such a byte) and its UTF-16 length.
struct CodePoint {
  size_t bytes;
  uint32_t value;
  int units;
};

CodePoint CodePointAt(std::string_view s, size_t pos) {
  uint32_t cp;
  const size_t n = DecodeUTF8(s, pos, cp);
  // DecodeUTF8 returning 0 marks an invalid lead byte; that single byte is skipped as U+FFFD so
  // scanning always makes progress.
  if (n == 0) return {1, 0xFFFD, 1};
  // A code point from U+10000 up is a surrogate pair in UTF-16, so a 4-byte emoji counts as 2
  // units.
  return {n, cp, cp >= 0x10000 ? 2 : 1};
}

// The reader. Works on the UTF-8 bytes; where the model counts UTF-16 code units (the four
// units after "\u", the five letters of "false"), it counts them from the UTF-8 text. The
// structural characters are all ASCII, which never occurs inside a multi-byte sequence, so
// scanning bytes finds them exactly where scanning code units would.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Commas between members are optional and a trailing comma is accepted. On failure pos_ returns
  // to start, but members already appended to doc stay there.
  bool ParseObject(TqzvJSON& doc, int depth) {
    const size_t start = pos_;
    SkipWhitespace();
    if (!At('{')) return Fail(start);
    ++pos_;
    for (;;) {
      // Reaching the end before '}' is a failure; this keeps the loop from spinning when no more
      // input exists.
      if (pos_ >= s_.size()) return Fail(start);
      SkipWhitespace();
      if (At('}')) {
        ++pos_;
        return true;
      }
      std::string_view name;
      if (!ParseString(name)) return Fail(start);
      SkipWhitespace();
      if (!At(':')) return Fail(start);
      ++pos_;
      SkipWhitespace();
      if (!ParseValue(doc, name, depth)) return Fail(start);
      SkipWhitespace();
      if (At(',')) ++pos_;
    }
  }

  bool ParseArray(TqzvJSON& doc, int depth) {
    const size_t start = pos_;
    SkipWhitespace();
    if (!At('[')) return Fail(start);
    ++pos_;
    for (;;) {
      if (pos_ >= s_.size()) return Fail(start);
      SkipWhitespace();
      if (At(']')) {
        ++pos_;
        return true;
      }
      // Array elements are members with an empty name, so GetNode("") finds the first element.
      if (!ParseValue(doc, std::string_view(), depth)) return Fail(start);
      SkipWhitespace();
      if (At(',')) ++pos_;
    }
  }

 private:
  bool At(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  // Every failing parse restores the position it began at, so the caller's own Fail sees a
  // consistent pos_.
  bool Fail(size_t start) {
    pos_ = start;
    return false;
  }

  void SkipWhitespace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
        ++pos_;
      } else if (c == '#') {
        auto lf = s_.find('\n', pos_);
        pos_ = lf == std::string_view::npos ? s_.size() : lf + 1;
      } else {
        break;
      }
    }
  }

  // A backslash and the character after it form a pair; "\u" takes four UTF-16 code units
  // more (not required to be hexadecimal). The first quote outside a pair ends the string.
  bool ParseString(std::string_view& out) {
    const size_t start = pos_;
    SkipWhitespace();
    if (!At('"')) return Fail(start);
    const size_t first = ++pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        // The returned view is the raw text between the quotes, escapes untouched: "a\"b" yields
        // a\"b.
        out = s_.substr(first, pos_ - first);
        ++pos_;
        return true;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) break;
      if (s_[pos_] != 'u') {
        // The escaped character is skipped as a whole code point, so a backslash before a
        // multi-byte character never leaves pos_ inside that sequence.
        pos_ += CodePointAt(s_, pos_).bytes;
        continue;
      }
      ++pos_;
      int units = 0;
      while (units < 4 && pos_ < s_.size()) {
        auto cp = CodePointAt(s_, pos_);
        units += cp.units;
        pos_ += cp.bytes;
      }
      // Fewer than four units before the end of text means the string is unterminated.
      if (units < 4) break;
    }
    return Fail(start);
  }

  // Accepts an optional '+' or '-', digits with leading zeros allowed, an optional fraction and an
  // optional exponent, e.g. "-01.5e+3". "1." and "1e" fail because digits must follow. Nothing
  // after the number is checked here.
  bool ParseNumber() {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (At('+') || At('-')) ++pos_;
    if (!digits()) return Fail(start);
    if (At('.')) {
      ++pos_;
      if (!digits()) return Fail(start);
    }
    if (At('e') || At('E')) {
      ++pos_;
      if (At('+') || At('-')) ++pos_;
      if (!digits()) return Fail(start);
    }
    return true;
  }

  // The next word.size() code units, lower-cased, must equal word. The position advances by
  // that many either way.
  bool ParseWord(std::string_view word) {
    const size_t start = pos_;
    bool same = true;
    for (char w : word) {
      if (pos_ >= s_.size()) return Fail(start);
      char c = s_[pos_];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != w) same = false;
      // Advancing by code point keeps pos_ on a sequence boundary. On a mismatch pos_ is not
      // restored; ParseValue returns false and the enclosing ParseObject or ParseArray resets it.
      pos_ += CodePointAt(s_, pos_).bytes;
    }
    return same;
  }

  // One value of a member named name (empty in arrays), added to doc.
  bool ParseValue(TqzvJSON& doc, std::string_view name, int depth) {
    SkipWhitespace();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    const size_t start = pos_;
    TqzvJSONtype type;
    std::string_view text;
    switch (c) {
      case '"':
        type = qzvJSONString;
        if (!ParseString(text)) return false;
        break;
      case '+':
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        type = qzvJSONNumber;
        if (!ParseNumber()) return false;
        // Numbers keep their source slice, so "-1.50" is stored and later written as "-1.50".
        text = s_.substr(start, pos_ - start);
        break;
      case 'f':
      case 'F':
        type = qzvJSONBoolean;
        // The stored text is the canonical lower-case word, so "TRUE" in the input is written back
        // as "true".
        text = "false";
        if (!ParseWord(text)) return false;
        break;
      case 't':
      case 'T':
        type = qzvJSONBoolean;
        text = "true";
        if (!ParseWord(text)) return false;
        break;
      case 'n':
      case 'N':
        type = qzvJSONNull;
        text = "null";
        if (!ParseWord(text)) return false;
        break;
      case '[':
      case '{': {
        // Too deep: malformed input; the member is not added.
        if (depth >= TqzvJSON::kMaxDepth) return false;
        const bool list = c == '[';
        // The nested document starts with IsArray false even for '['; Value and WriteMember supply
        // the brackets for list members.
        auto nested = std::make_shared<TqzvJSON>();
        auto member = std::make_shared<TqzvObjectJSON>(
            std::string(name), list ? qzvJSONList : qzvJSONObject, TqzvJSONValue());
        member->SetJSONObject(nested);
        const bool ok = list ? ParseArray(*nested, depth + 1) : ParseObject(*nested, depth + 1);
        // Added even when the nested parse failed: what was read stays in the document.
        doc.Append(std::move(member));
        return ok;
      }
      default:
        return false;
    }
    // Scalar values are copied out of the input, so the document does not depend on the text after
    // Read returns.
    doc.Append(std::make_shared<TqzvObjectJSON>(std::string(name), type,
                                                TqzvJSONValue(std::string(text))));
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

struct FreeStandingDocuments {
  std::mutex lock;
  TqzvJSONClass factory;                             // guarded by lock
  std::vector<std::shared_ptr<IqzvJSON>> documents;  // guarded by lock
};

FreeStandingDocuments& FreeStanding() {
  // A function-local static is initialized once, even when several threads arrive first at the
  // same time.
  static FreeStandingDocuments list;
  return list;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TqzvJSONValue

std::string TqzvJSONValue::AsString() const {
  struct {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(int32_t v) const { return std::to_string(v); }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return DoubleToText(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
  } visitor;
  // An unassigned value gives an empty string.
  return std::visit(visitor, data_);
}

int64_t TqzvJSONValue::AsInt64() const {
  if (IsEmpty()) return 0;
  // Integer and Boolean variants convert directly; only doubles and text reach the rounding below.
  if (auto* v = std::get_if<int32_t>(&data_)) return *v;
  if (auto* v = std::get_if<int64_t>(&data_)) return *v;
  if (auto* v = std::get_if<bool>(&data_)) return *v ? 1 : 0;
  double d = 0;
  if (auto* v = std::get_if<double>(&data_)) {
    d = *v;
  } else {
    const auto& text = std::get<std::string>(data_);
    int64_t i = 0;
    // Exact integer parsing comes first so large values such as "9007199254740993" keep every
    // digit instead of passing through a double.
    if (ParseInt64(text, i)) return i;
    if (!ParseDouble(text, d)) throw EConvertError(FormatMessage(msg::kNotValidInteger, text));
  }
  // nearbyint uses the current rounding mode, by default to nearest with halves to even: "2.5" →
  // 2, "3.5" → 4.
  d = std::nearbyint(d);
  // 2^63 itself is excluded because it does not fit in int64, while -2^63 does. The negated form
  // also rejects a stored NaN.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
    throw EConvertError(FormatMessage(msg::kNotValidInteger, AsString()));
  return static_cast<int64_t>(d);
}

int32_t TqzvJSONValue::AsInteger() const {
  const int64_t v = AsInt64();
  // Range is checked after the 64-bit conversion: "3000000000" converts to 3000000000, which
  // exceeds INT32_MAX and raises.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw EConvertError(FormatMessage(msg::kNotValidInteger, AsString()));
  return static_cast<int32_t>(v);
}

double TqzvJSONValue::AsDouble() const {
  if (IsEmpty()) return 0;
  if (auto* v = std::get_if<int32_t>(&data_)) return *v;
  if (auto* v = std::get_if<int64_t>(&data_)) return static_cast<double>(*v);
  if (auto* v = std::get_if<bool>(&data_)) return *v ? 1 : 0;
  if (auto* v = std::get_if<double>(&data_)) return *v;
  const auto& text = std::get<std::string>(data_);
  double d = 0;
  if (!ParseDouble(text, d)) throw EConvertError(FormatMessage(msg::kJSONInvalidNumber, text));
  return d;
}

// ---------------------------------------------------------------------------------------------
// TqzvObjectJSON

std::shared_ptr<IqzvJSON> TqzvObjectJSON::JSONObject() {
  // Calling this on a scalar member converts it into an object member with an empty nested
  // document. GetNode, SetNode, GetItem and SetItem below all go through it.
  if (!FJSONObject) FJSONObject = std::make_shared<TqzvJSON>();
  if (FJSONType != qzvJSONList) FJSONType = qzvJSONObject;
  return FJSONObject;
}

std::shared_ptr<IqzvObjectJSON> TqzvObjectJSON::GetNode(std::string_view name) {
  return JSONObject()->GetNode(name);
}

void TqzvObjectJSON::SetNode(std::string_view name, std::shared_ptr<IqzvObjectJSON> value) {
  JSONObject()->SetNode(name, std::move(value));
}

std::shared_ptr<IqzvObjectJSON> TqzvObjectJSON::GetItem(int index) {
  return JSONObject()->GetItem(index);
}

void TqzvObjectJSON::SetItem(int index, std::shared_ptr<IqzvObjectJSON> value) {
  JSONObject()->SetItem(index, std::move(value));
}

TqzvJSONValue TqzvObjectJSON::Value() {
  if (FJSONType == qzvJSONObject) return JSONObject()->Text();
  if (FJSONType == qzvJSONList) {
    auto nested = JSONObject();
    // Nested documents built by the reader for '[' keep IsArray false, so the flag is set here
    // before Text, or the elements would be written inside braces.
    nested->SetIsArray(true);
    return nested->Text();
  }
  return FValue;
}

int TqzvObjectJSON::Count() const {
  // Unlike the accessors above, Count does not create a nested document.
  return FJSONObject ? FJSONObject->Count() : 0;
}

// ---------------------------------------------------------------------------------------------
// TqzvJSON

std::shared_ptr<IqzvObjectJSON> TqzvJSON::GetNode(std::string_view name) const {
  // Linear scan; with duplicate names only the first is found.
  for (const auto& m : FData)
    if (m->Name() == name) return m;
  return nullptr;
}

void TqzvJSON::SetNode(std::string_view name, std::shared_ptr<IqzvObjectJSON> value) {
  if (!value) return;
  for (auto& m : FData)
    if (m->Name() == name) {
      // The replacement takes the old member's place; nothing is appended when no name matches.
      m = std::move(value);
      return;
    }
}

std::shared_ptr<IqzvObjectJSON> TqzvJSON::GetItem(int index) const {
  if (index < 0) throw EListError(FormatMessage(msg::kJSONListIndexError, index));
  if (index >= Count()) return nullptr;
  return FData[static_cast<size_t>(index)];
}

void TqzvJSON::SetItem(int index, std::shared_ptr<IqzvObjectJSON> value) {
  if (index < 0) throw EListError(FormatMessage(msg::kJSONListIndexError, index));
  // An index at or past Count, or a null value, is ignored without error.
  if (index < Count() && value) FData[static_cast<size_t>(index)] = std::move(value);
}

void TqzvJSON::Append(std::shared_ptr<IqzvObjectJSON> member) {
  if (member) FData.push_back(std::move(member));
}

std::shared_ptr<IqzvObjectJSON> TqzvJSON::AddMember(const std::string& name, TqzvJSONtype type,
                                                    TqzvJSONValue value,
                                                    std::string_view nestedText) {
  // An existing member keeps its kind, name and quoting; only the value is replaced, even when the
  // new type differs.
  if (auto existing = GetNode(name)) {
    existing->SetValue(value);
    return existing;
  }
  auto member = std::make_shared<TqzvObjectJSON>();
  member->SetName(FEscapeStrings ? Escape(name) : name);
  if (type == qzvJSONObject || type == qzvJSONList) {
    auto nested = std::make_shared<TqzvJSON>();
    // The nested document is parsed from the text while the text is also kept as the value. For
    // AddArray the text's leading '[' makes Read set IsArray.
    nested->Read(nestedText);
    member->SetJSONObject(nested);
  } else if (type == qzvJSONString) {
    std::string text = value.AsString();
    if (FEscapeStrings) text = Escape(text);
    // A string starting with '{' or '[' is written without quotes: AddPair("a", "[1,2]") writes
    // "a":[1,2].
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) member->SetQuoted(false);
    value = TqzvJSONValue(std::move(text));
  }
  member->SetValue(value);
  member->SetJSONType(type);
  FData.push_back(member);
  return member;
}

std::shared_ptr<IqzvObjectJSON> TqzvJSON::AddPair(const std::string& name,
                                                  const std::string& value) {
  return AddMember(name, qzvJSONString, TqzvJSONValue(value), {});
}

std::shared_ptr<IqzvObjectJSON> TqzvJSON::AddPair(const std::string& name, int32_t value) {
  return AddMember(name, qzvJSONNumber, TqzvJSONValue(value), {});
}

std::shared_ptr<IqzvObjectJSON> TqzvJSON::AddPair(const std::string& name, int64_t value) {
  return AddMember(name, qzvJSONNumber, TqzvJSONValue(value), {});
}

std::shared_ptr<IqzvObjectJSON> TqzvJSON::AddPair(const std::string& name, double value) {
  return AddMember(name, qzvJSONNumber, TqzvJSONValue(value), {});
}

std::shared_ptr<IqzvObjectJSON> TqzvJSON::AddPair(const std::string& name, bool value) {
  // A new member stores the lower-case text; an existing one takes the Boolean as given.
  if (GetNode(name)) return AddMember(name, qzvJSONBoolean, TqzvJSONValue(value), {});
  // The text form is what the reader would store, so added and parsed Booleans write the same.
  return AddMember(name, qzvJSONBoolean, TqzvJSONValue(value ? "true" : "false"), {});
}

std::shared_ptr<IqzvObjectJSON> TqzvJSON::AddPair(const std::string& name) {
  // The empty value makes WriteMember fall back to "null" in both objects and arrays.
  return AddMember(name, qzvJSONNull, TqzvJSONValue(std::string()), {});
}

std::shared_ptr<IqzvObjectJSON> TqzvJSON::AddObject(const std::string& name,
                                                    std::string_view text) {
  return AddMember(name, qzvJSONObject, TqzvJSONValue(text), text);
}

std::shared_ptr<IqzvObjectJSON> TqzvJSON::AddArray(const std::string& name, std::string_view text) {
  return AddMember(name, qzvJSONList, TqzvJSONValue(text), text);
}

void TqzvJSON::Read(std::string_view text) {
  Clear();
  FIsArray = false;
  Reader reader(text);
  // The kind is decided by the first byte alone: " [1]" is handed to ParseObject, which finds no
  // '{' and leaves the document empty. Parse results are ignored, so Read never raises.
  if (!text.empty() && text.front() == '[') {
    FIsArray = true;
    reader.ParseArray(*this, 1);
  } else {
    reader.ParseObject(*this, 1);
  }
}

void TqzvJSON::WriteText(std::string& out) {
  out += FIsArray ? '[' : '{';
  const size_t first = out.size();
  for (const auto& m : FData) {
    const size_t before = out.size();
    // A comma goes in only after some earlier member text, and not when that text already ends in
    // one.
    if (out.size() > first && out.back() != ',') out += ',';
    const size_t start = out.size();
    WriteMember(out, *m, FIsArray);
    // A member that writes nothing (no kind) gets no separator either, so the text stays
    // readable JSON.
    if (out.size() == start) out.resize(before);
  }
  out += FIsArray ? ']' : '}';
}

void TqzvJSON::WriteMember(std::string& out, IqzvObjectJSON& member, bool inArray) {
  const TqzvJSONtype type = member.JSONType();
  if (type == qzvJSONUndefined) return;
  if (!inArray) {
    out += '"';
    // Names are written as stored; escaping happens only when AddMember stores the name with
    // EscapeStrings on.
    out += member.Name();
    out += "\":";
  }
  switch (type) {
    case qzvJSONObject:
      member.JSONObject()->WriteText(out);
      break;
    case qzvJSONList: {
      // Elements are written here with brackets and without names, so the nested document's
      // IsArray flag does not matter.
      auto nested = member.JSONObject();
      out += '[';
      const size_t first = out.size();
      for (int i = 0; i < nested->Count(); ++i) {
        const size_t before = out.size();
        if (out.size() > first) out += ',';
        const size_t start = out.size();
        WriteMember(out, *nested->GetItem(i), true);
        if (out.size() == start) out.resize(before);
      }
      out += ']';
      break;
    }
    case qzvJSONString: {
      const std::string text = member.RawValue().AsString();
      // Text that already begins with a quote is written as it stands, so a value stored as "x"
      // with its quotes is not quoted twice.
      if (member.Quoted() && (text.empty() || text.front() != '"')) {
        out += '"';
        out += text;
        out += '"';
      } else {
        out += text;
      }
      break;
    }
    case qzvJSONNumber: {
      std::string text = member.RawValue().AsString();
      // A decimal comma in stored number text is written as a point: "1,5" → 1.5.
      for (char& c : text)
        if (c == ',') c = '.';
      out += text;
      break;
    }
    case qzvJSONBoolean:
      out += member.RawValue().AsString();
      break;
    case qzvJSONNull: {
      // Outside arrays a null always writes "null"; inside arrays the stored text is used when
      // present, which for parsed nulls is "null".
      const std::string text = inArray ? member.RawValue().AsString() : std::string();
      out += text.empty() ? "null" : text;
      break;
    }
    case qzvJSONUndefined:
      break;
  }
}

std::string TqzvJSON::Escape(std::string_view text) {
  // The writer keeps U+007F as it is.
  return EscapeJSONString(text, {.Slash = true, .NonASCII = true, .Delete = false});
}

// ---------------------------------------------------------------------------------------------
// Free-standing documents

void SetJSONDocumentClass(TqzvJSONClass factory) {
  auto& list = FreeStanding();
  std::lock_guard guard(list.lock);
  list.factory = std::move(factory);
}

std::shared_ptr<IqzvJSON> NewJSONDocument() {
  auto& list = FreeStanding();
  std::lock_guard guard(list.lock);
  // The factory runs while the lock is held, so it must not call SetJSONDocumentClass,
  // NewJSONDocument or FreeJSONDocument, or it would block on the non-recursive mutex. A null
  // result falls back to TqzvJSON.
  std::shared_ptr<IqzvJSON> doc = list.factory ? list.factory() : nullptr;
  if (!doc) doc = std::make_shared<TqzvJSON>();
  list.documents.push_back(doc);
  return doc;
}

void FreeJSONDocument(const std::shared_ptr<IqzvJSON>& document) {
  if (!document) return;
  // Locals are destroyed in reverse order, so the guard unlocks before last drops what may be the
  // final reference and runs the document's destructor.
  std::shared_ptr<IqzvJSON> last;  // released outside the lock
  auto& list = FreeStanding();
  std::lock_guard guard(list.lock);
  // Matching is by pointer identity, and only the first entry found is removed.
  for (auto it = list.documents.begin(); it != list.documents.end(); ++it)
    if (*it == document) {
      last = std::move(*it);
      list.documents.erase(it);
      break;
    }
}

}  // namespace qzv
