// The lenient JSON document model: a document is an ordered list of members; a member whose
// value is an object or an array owns a nested document. Text stays text: string values are
// kept exactly as they stood between their quotes (escapes not decoded), numbers keep their
// source text, and writing a parsed document reproduces every value's text. Reading never
// raises: malformed input leaves whatever was read before the fault.
//
// Documents and members are shared through std::shared_ptr; a member or nested document handed
// out stays valid after its document is cleared or destroyed.
//
// Threads: documents and members are not guarded; one thread at a time may use a document.
// Only the process-wide list of free-standing documents (NewJSONDocument) is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qzv {

// The kind of a member. The numeric values are part of the model (one byte each).
enum class TqzvJSONtype : uint8_t {
  qzvJSONUndefined = 0,  // never given a kind: writes nothing
  qzvJSONObject = 1,     // the nested document holds the object's members
  qzvJSONList = 2,       // the nested document holds the array's elements
  qzvJSONString = 3,     // value: the characters between the quotes, raw
  qzvJSONNumber = 4,     // value: the number's source text, or a number given by a program call
  qzvJSONBoolean = 5,    // value: "true" or "false"
  qzvJSONNull = 6,       // value: "null" when parsed, empty when added by a program call
};

// A small variant value: nothing (unassigned), text, a 32- or 64-bit integer, a double or a
// Boolean. Reads as text or as a number; an unassigned value reads as "" and as 0.
class TqzvJSONValue {
 public:
  using Storage = std::variant<std::monostate, std::string, int32_t, int64_t, double, bool>;

  TqzvJSONValue() = default;
  TqzvJSONValue(std::string v) : data_(std::move(v)) {}
  TqzvJSONValue(std::string_view v) : data_(std::string(v)) {}
  TqzvJSONValue(const char* v) : data_(std::string(v ? v : "")) {}
  TqzvJSONValue(int32_t v) : data_(v) {}
  TqzvJSONValue(int64_t v) : data_(v) {}
  TqzvJSONValue(long long v) : data_(static_cast<int64_t>(v)) {}
  TqzvJSONValue(double v) : data_(v) {}
  TqzvJSONValue(bool v) : data_(v) {}

  // True when nothing was ever assigned.
  bool IsEmpty() const { return std::holds_alternative<std::monostate>(data_); }
  bool IsText() const { return std::holds_alternative<std::string>(data_); }
  const Storage& Data() const { return data_; }

  // Text form: "" when unassigned; integers in decimal; doubles in the shortest form that reads
  // back to the same value, with "." as the decimal separator; Booleans "true" / "false".
  std::string AsString() const;
  // Integer form: 0 when unassigned; text must hold a decimal integer (surrounding blanks and
  // a sign allowed) or a decimal number, which is rounded to the nearest integer (halves to
  // even); anything else, and a value out of range, raises EConvertError.
  int64_t AsInt64() const;
  int32_t AsInteger() const;
  // Floating form: 0 when unassigned; text must hold a decimal number, else EConvertError.
  double AsDouble() const;

  friend bool operator==(const TqzvJSONValue& a, const TqzvJSONValue& b) {
    return a.data_ == b.data_;
  }

 private:
  Storage data_;
};

class IqzvJSON;

// One member of a document (an array element is a member with an empty name).
class IqzvObjectJSON {
 public:
  virtual ~IqzvObjectJSON() = default;

  // The nested document, created when there is none; reading it makes the member an object
  // member unless it is a list member (so reading it on a string member turns that member
  // into an empty object member).
  virtual std::shared_ptr<IqzvJSON> JSONObject() = 0;
  virtual void SetJSONObject(std::shared_ptr<IqzvJSON> value) = 0;
  // True when a nested document exists (reading it does not create one).
  virtual bool HasJSONObject() const = 0;
  virtual TqzvJSONtype JSONType() const = 0;
  virtual void SetJSONType(TqzvJSONtype value) = 0;
  // These four act on the nested document, creating it (through JSONObject).
  virtual std::shared_ptr<IqzvObjectJSON> GetNode(std::string_view name) = 0;
  virtual void SetNode(std::string_view name, std::shared_ptr<IqzvObjectJSON> value) = 0;
  virtual std::shared_ptr<IqzvObjectJSON> GetItem(int index) = 0;
  virtual void SetItem(int index, std::shared_ptr<IqzvObjectJSON> value) = 0;
  // Object kind: the nested document's text; list kind: the nested document is marked as an
  // array and its text is given; any other kind: the stored value (RawValue).
  virtual TqzvJSONValue Value() = 0;
  virtual void SetValue(const TqzvJSONValue& value) = 0;
  // The stored value itself, whatever the kind.
  virtual const TqzvJSONValue& RawValue() const = 0;
  // 0 without a nested document, else the nested document's Count.
  virtual int Count() const = 0;
  virtual const std::string& Name() const = 0;
  virtual void SetName(const std::string& value) = 0;
  // A string value is written between quotes (true at creation).
  virtual bool Quoted() const = 0;
  virtual void SetQuoted(bool value) = 0;
  // Drops the nested document only.
  virtual void Clear() = 0;
};

// A document: an object (written with braces) or an array (written with brackets).
class IqzvJSON {
 public:
  virtual ~IqzvJSON() = default;

  virtual int Count() const = 0;
  // The first member with exactly this name (case-sensitive), or null.
  virtual std::shared_ptr<IqzvObjectJSON> GetNode(std::string_view name) const = 0;
  // Replaces the first member with this name; does nothing when there is none (or value is null).
  virtual void SetNode(std::string_view name, std::shared_ptr<IqzvObjectJSON> value) = 0;
  // The member at index, or null when index is not below Count; a negative index raises
  // EListError.
  virtual std::shared_ptr<IqzvObjectJSON> GetItem(int index) const = 0;
  // Replaces the member at index when index is below Count (else nothing; negative: EListError).
  virtual void SetItem(int index, std::shared_ptr<IqzvObjectJSON> value) = 0;
  virtual bool IsArray() const = 0;
  virtual void SetIsArray(bool value) = 0;
  // Escape names and string values given to AddPair (false at creation).
  virtual bool EscapeStrings() const = 0;
  virtual void SetEscapeStrings(bool value) = 0;

  // Add a member, or when a member with that name exists, set its Value only (kind, quoting
  // and escaping stay) and return it. A string value beginning with "{" or "[" is written
  // without quotes, as raw JSON.
  virtual std::shared_ptr<IqzvObjectJSON> AddPair(const std::string& name,
                                                  const std::string& value) = 0;
  std::shared_ptr<IqzvObjectJSON> AddPair(const std::string& name, const char* value) {
    return AddPair(name, std::string(value ? value : ""));
  }
  virtual std::shared_ptr<IqzvObjectJSON> AddPair(const std::string& name, int32_t value) = 0;
  virtual std::shared_ptr<IqzvObjectJSON> AddPair(const std::string& name, int64_t value) = 0;
  std::shared_ptr<IqzvObjectJSON> AddPair(const std::string& name, long long value) {
    return AddPair(name, static_cast<int64_t>(value));
  }
  virtual std::shared_ptr<IqzvObjectJSON> AddPair(const std::string& name, double value) = 0;
  virtual std::shared_ptr<IqzvObjectJSON> AddPair(const std::string& name, bool value) = 0;
  // A null member.
  virtual std::shared_ptr<IqzvObjectJSON> AddPair(const std::string& name) = 0;
  // An object member whose nested document is read from text.
  virtual std::shared_ptr<IqzvObjectJSON> AddObject(const std::string& name,
                                                    std::string_view text) = 0;
  // A list member whose nested document is read from text (which should begin with "[").
  virtual std::shared_ptr<IqzvObjectJSON> AddArray(const std::string& name,
                                                   std::string_view text) = 0;
  // Appends a member as it is (null is ignored).
  virtual void Append(std::shared_ptr<IqzvObjectJSON> member) = 0;

  // Removes all members.
  virtual void Clear() = 0;
  // Parses text (UTF-8) into the document after clearing it. Never raises.
  virtual void Read(std::string_view text) = 0;
  // The compact text of the document: no whitespace anywhere.
  std::string Text() {
    std::string out;
    WriteText(out);
    return out;
  }
  // The text of one member (its name part omitted inside an array).
  std::string MemberToText(IqzvObjectJSON& member, bool inArray) {
    std::string out;
    WriteMember(out, member, inArray);
    return out;
  }
  // Append the document's text, or one member's text, to out (one buffer for the whole
  // document, so writing stays linear in the size of the text however deep it nests).
  virtual void WriteText(std::string& out) = 0;
  virtual void WriteMember(std::string& out, IqzvObjectJSON& member, bool inArray) = 0;
};

class TqzvJSON;

// A member. Its nested document is created on first use.
class TqzvObjectJSON : public IqzvObjectJSON {
 public:
  TqzvObjectJSON() = default;
  TqzvObjectJSON(std::string name, TqzvJSONtype type, TqzvJSONValue value)
      : FValue(std::move(value)), FName(std::move(name)), FJSONType(type) {}

  std::shared_ptr<IqzvJSON> JSONObject() override;
  void SetJSONObject(std::shared_ptr<IqzvJSON> value) override { FJSONObject = std::move(value); }
  bool HasJSONObject() const override { return FJSONObject != nullptr; }
  TqzvJSONtype JSONType() const override { return FJSONType; }
  void SetJSONType(TqzvJSONtype value) override { FJSONType = value; }
  std::shared_ptr<IqzvObjectJSON> GetNode(std::string_view name) override;
  void SetNode(std::string_view name, std::shared_ptr<IqzvObjectJSON> value) override;
  std::shared_ptr<IqzvObjectJSON> GetItem(int index) override;
  void SetItem(int index, std::shared_ptr<IqzvObjectJSON> value) override;
  TqzvJSONValue Value() override;
  void SetValue(const TqzvJSONValue& value) override { FValue = value; }
  const TqzvJSONValue& RawValue() const override { return FValue; }
  int Count() const override;
  const std::string& Name() const override { return FName; }
  void SetName(const std::string& value) override { FName = value; }
  bool Quoted() const override { return FQuoted; }
  void SetQuoted(bool value) override { FQuoted = value; }
  void Clear() override { FJSONObject.reset(); }

 private:
  bool FQuoted = true;
  TqzvJSONValue FValue;
  std::string FName;
  std::shared_ptr<IqzvJSON> FJSONObject;
  TqzvJSONtype FJSONType = TqzvJSONtype::qzvJSONUndefined;
};

// The document. Not final: a program may replace the class NewJSONDocument creates.
class TqzvJSON : public IqzvJSON {
 public:
  // Nesting deeper than this many documents (the top level counts as one) is malformed
  // input: the reader stops there and keeps what it read.
  static constexpr int kMaxDepth = 512;

  TqzvJSON() = default;

  int Count() const override { return static_cast<int>(FData.size()); }
  std::shared_ptr<IqzvObjectJSON> GetNode(std::string_view name) const override;
  void SetNode(std::string_view name, std::shared_ptr<IqzvObjectJSON> value) override;
  std::shared_ptr<IqzvObjectJSON> GetItem(int index) const override;
  void SetItem(int index, std::shared_ptr<IqzvObjectJSON> value) override;
  bool IsArray() const override { return FIsArray; }
  void SetIsArray(bool value) override { FIsArray = value; }
  bool EscapeStrings() const override { return FEscapeStrings; }
  void SetEscapeStrings(bool value) override { FEscapeStrings = value; }

  using IqzvJSON::AddPair;
  std::shared_ptr<IqzvObjectJSON> AddPair(const std::string& name,
                                          const std::string& value) override;
  std::shared_ptr<IqzvObjectJSON> AddPair(const std::string& name, int32_t value) override;
  std::shared_ptr<IqzvObjectJSON> AddPair(const std::string& name, int64_t value) override;
  std::shared_ptr<IqzvObjectJSON> AddPair(const std::string& name, double value) override;
  std::shared_ptr<IqzvObjectJSON> AddPair(const std::string& name, bool value) override;
  std::shared_ptr<IqzvObjectJSON> AddPair(const std::string& name) override;
  std::shared_ptr<IqzvObjectJSON> AddObject(const std::string& name,
                                            std::string_view text) override;
  std::shared_ptr<IqzvObjectJSON> AddArray(const std::string& name, std::string_view text) override;
  void Append(std::shared_ptr<IqzvObjectJSON> member) override;

  void Clear() override { FData.clear(); }
  void Read(std::string_view text) override;
  void WriteText(std::string& out) override;
  void WriteMember(std::string& out, IqzvObjectJSON& member, bool inArray) override;

  // The escaping AddPair applies when EscapeStrings is true, per UTF-16 code unit of the
  // UTF-8 text: \b \t \n \f \r; other controls, and every code unit from 128 up (surrogates
  // one by one), as \u with four upper-case hexadecimal digits; quote, slash and backslash
  // behind a backslash. A byte that is not part of valid UTF-8 counts as U+FFFD.
  static std::string Escape(std::string_view text);

 private:
  std::shared_ptr<IqzvObjectJSON> AddMember(const std::string& name, TqzvJSONtype type,
                                            TqzvJSONValue value, std::string_view nestedText);

  bool FIsArray = false;
  std::vector<std::shared_ptr<IqzvObjectJSON>> FData;
  bool FEscapeStrings = false;
};

// Free-standing documents. NewJSONDocument creates a document through the replaceable class
// factory (default: TqzvJSON) and keeps it alive in a process-wide list until
// FreeJSONDocument or the end of the process. Both may be called from any thread.
using TqzvJSONClass = std::function<std::shared_ptr<IqzvJSON>()>;
// An empty factory restores the default.
void SetJSONDocumentClass(TqzvJSONClass factory);
std::shared_ptr<IqzvJSON> NewJSONDocument();
// Drops the process-wide reference to the document (if it holds one); the document itself
// ends when the last other reference to it ends.
void FreeJSONDocument(const std::shared_ptr<IqzvJSON>& document);

}  // namespace qzv
