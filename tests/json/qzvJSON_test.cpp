/*
 * Tests the JSON reader and writer. A table of input texts is read into fresh documents, and each
 * written text is compared with the expected one and then read again to check it reads back to
 * itself. The other tests cover member kinds and names, values kept as their source text, nested
 * documents made on demand, replacing by name or index, each AddPair form with optional escaping,
 * value conversions with their errors, and the replaceable document factory with its process-wide
 * list. Parse gives every case its own document, so no case sees another's content.
 */
#include "qzvJSON.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qzvBase_Exceptions.h"

namespace qzv {
namespace {

using enum TqzvJSONtype;

// Returns a new TqzvJSON as the interface pointer, after one Read of the given text.
std::shared_ptr<IqzvJSON> Parse(std::string_view text) {
  auto doc = std::make_shared<TqzvJSON>();
  doc->Read(text);
  return doc;
}

// One row of the read table: `what` labels the case in SCOPED_TRACE failures, and `input` may hold
// any bytes, including NUL.
struct ReadCase {
  const char* what;
  std::string input;
  std::string text;  // what the writer gives for the parsed document
};

// Gives `depth` openers followed by as many closers; for example Nested('[', ']', 3) is "[[[]]]".
// Used to probe the depth limit.
std::string Nested(char open, char close, int depth) {
  return std::string(static_cast<size_t>(depth), open) +
         std::string(static_cast<size_t>(depth), close);
}

// The expected texts spell out the reader's lenient rules: input cut short keeps what was read
// before the fault, unreadable input gives "{}", text after the document is dropped, and escapes
// and number forms are kept as written.
std::vector<ReadCase> ReadCases() {
  using namespace std::string_literals;
  return {
      {"plain object", R"({"a":1,"b":"x","c":true,"d":null})",
       R"({"a":1,"b":"x","c":true,"d":null})"},
      {"whitespace between tokens", "\t{ \"a\" \r:\f1 ,\n\"b\" : [ 1 , 2 ] }",
       R"({"a":1,"b":[1,2]})"},
      {"leading whitespace before an object", "  \n{\"a\":1}", R"({"a":1})"},
      {"vertical tab is not whitespace", "{\v\"a\":1}", "{}"},
      {"members without commas, trailing comma", R"({"a":1 "b":2,})", R"({"a":1,"b":2})"},
      {"two commas in a row", R"({"a":1,,"b":2})", R"({"a":1})"},
      {"array of each kind", R"([1,"s",true,null])", R"([1,"s",true,null])"},
      {"array after whitespace reads as an object", " [1,2]", "{}"},
      {"capital words", R"({"a":TRUE,"b":False,"c":NULL})", R"({"a":true,"b":false,"c":null})"},
      {"misspelt word", R"({"a":1,"b":tru})", R"({"a":1})"},
      {"comment before the first member", "{ # a comment\n \"a\":1}", R"({"a":1})"},
      {"comment before the document", "# lead\n#more\n{\"a\":1}", R"({"a":1})"},
      {"comment running to the end", "{\"a\":1 # no line end", R"({"a":1})"},
      {"hash inside a string is text", R"({"a":"x#y"})", R"({"a":"x#y"})"},
      {"escapes stay raw", R"({"s":"a\"b\\c\/\n\q"})", R"({"s":"a\"b\\c\/\n\q"})"},
      {"escaped backslash before the closing quote", R"({"s":"a\\","t":1})",
       R"({"s":"a\\","t":1})"},
      {"escaped backslash, no comma after", R"({"s":"a\\" "t":1})", R"({"s":"a\\","t":1})"},
      {"escaped backslash then a closing brace", R"({"s":"\\"})", R"({"s":"\\"})"},
      {"unicode escape", R"({"s":"\u00e9\uD83D\uDE00"})", R"({"s":"\u00e9\uD83D\uDE00"})"},
      {"unicode escape needs four units", R"({"s":"\u12"})", "{}"},
      {"unicode escape not hexadecimal", R"({"s":"\uzzzz"})", R"({"s":"\uzzzz"})"},
      // U+1F600 counts two UTF-16 units, so with "a" and "b" it fills the four.
      {"unicode escape over a surrogate pair",
       "{\"s\":\"\\u\xF0\x9F\x98\x80"
       "ab\"}",
       "{\"s\":\"\\u\xF0\x9F\x98\x80"
       "ab\"}"},
      // Here the fourth unit is the closing quote, so the string never ends.
      {"unicode escape swallows the quote",
       "{\"s\":\"\\u\xF0\x9F\x98\x80"
       "a\"}",
       "{}"},
      {"unicode escape over a two-byte character",
       "{\"s\":\"\\u\xC3\xA9"
       "ab\"}",
       "{}"},
      {"unicode escape over three two-byte characters",
       "{\"s\":\"\\u\xC3\xA9"
       "abc\"}",
       "{\"s\":\"\\u\xC3\xA9"
       "abc\"}"},
      {"raw control characters and NUL in a string", "{\"s\":\"a\nb\0c\x01\"}"s,
       "{\"s\":\"a\nb\0c\x01\"}"s},
      {"invalid UTF-8 kept as bytes", "{\"s\":\"\xFF\xC3(\"}", "{\"s\":\"\xFF\xC3(\"}"},
      {"number forms", R"({"a":-1.5e+3,"b":007,"c":+5,"d":2E-2})",
       R"({"a":-1.5e+3,"b":007,"c":+5,"d":2E-2})"},
      {"number without digits after the point", R"({"a":1.})", "{}"},
      {"number without exponent digits", R"({"a":1e+})", "{}"},
      {"sign alone", R"({"a":-})", "{}"},
      {"duplicate names are both kept", R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {"empty name", R"({"":1,"":[1],"":{}})", R"({"":1,"":[1],"":{}})"},
      {"nested lists and objects", R"({"l":[1,[2,[]],{"o":[{}]}]})",
       R"({"l":[1,[2,[]],{"o":[{}]}]})"},
      {"text after the document is ignored", "{\"a\":1}\r\nxyz", R"({"a":1})"},
      {"partial: unclosed nested object", R"({"a":1,"b":{"c":2)", R"({"a":1,"b":{"c":2}})"},
      {"partial: missing value", R"({"a":1,"b":)", R"({"a":1})"},
      {"partial: bad value", R"({"a":1,"b":x,"c":3})", R"({"a":1})"},
      {"partial: missing colon", R"({"a":1,"b" 2})", R"({"a":1})"},
      {"partial: unclosed string", R"({"a":1,"b":"xyz)", R"({"a":1})"},
      {"partial: unclosed array", "[1,2", "[1,2]"},
      {"partial: backslash at the end", R"({"a":"x\)", "{}"},
      {"empty text", "", "{}"},
      {"only an opening bracket", "[", "[]"},
      {"not JSON at all", "hello", "{}"},
      {"binary bytes", std::string("\x00\xFF{\x80", 4), "{}"},
      {"512 levels are read", Nested('[', ']', 512), Nested('[', ']', 512)},
      {"600 levels stop at 512", Nested('[', ']', 600), Nested('[', ']', 512)},
  };
}

// Each row checks the reader against its expected text, then checks that the written text is a
// fixed point of reading and writing.
TEST(JSONRead, TableOfDocuments) {
  for (const auto& c : ReadCases()) {
    SCOPED_TRACE(c.what);
    auto doc = Parse(c.input);
    const std::string text = doc->Text();
    EXPECT_EQ(text, c.text);
    // Writing and reading again gives the same text: the writer's output is the reader's input.
    EXPECT_EQ(Parse(text)->Text(), text);
  }
}

// An array gives unnamed members whose values are their text. An index one past the end gives
// nullptr, while a negative index throws.
TEST(JSONRead, ArrayElementsHaveKindsAndNoNames) {
  auto doc = Parse(R"([1,"s",true,null])");
  EXPECT_TRUE(doc->IsArray());
  ASSERT_EQ(doc->Count(), 4);
  // Kinds and values are parallel to the four elements of the input, indexed by i.
  const TqzvJSONtype kinds[] = {qzvJSONNumber, qzvJSONString, qzvJSONBoolean, qzvJSONNull};
  const char* values[] = {"1", "s", "true", "null"};
  for (int i = 0; i < 4; ++i) {
    auto m = doc->GetItem(i);
    EXPECT_EQ(m->JSONType(), kinds[i]) << i;
    EXPECT_EQ(m->Name(), "") << i;
    EXPECT_EQ(m->Value().AsString(), values[i]) << i;
  }
  EXPECT_EQ(doc->GetItem(4), nullptr);
  EXPECT_THROW(doc->GetItem(-1), EListError);
}

// Nothing is decoded or normalised: escapes stay raw, "-0.50e2" stays as typed, and only the
// capital word is written in lower case. A nested object's value is its compact text, with the
// spaces of "[1, 2]" gone.
TEST(JSONRead, ValuesAreStoredAsTheirSourceText) {
  auto doc = Parse(R"({"s":"a\"b\\","n":-0.50e2,"b":TRUE,"o":{"x":[1, 2]},"l":[ {"y":1} ]})");
  EXPECT_EQ(doc->GetNode("s")->Value().AsString(), R"(a\"b\\)");
  EXPECT_EQ(doc->GetNode("n")->Value().AsString(), "-0.50e2");
  EXPECT_EQ(doc->GetNode("b")->Value().AsString(), "true");
  EXPECT_EQ(doc->GetNode("o")->JSONType(), qzvJSONObject);
  EXPECT_EQ(doc->GetNode("o")->Value().AsString(), R"({"x":[1,2]})");
  auto list = doc->GetNode("l");
  EXPECT_EQ(list->JSONType(), qzvJSONList);
  // The nested document of a list is not marked as an array until its value is read.
  EXPECT_FALSE(list->JSONObject()->IsArray());
  // Getting the nested document alone does not change the member's kind.
  EXPECT_EQ(list->JSONType(), qzvJSONList);
  EXPECT_EQ(list->Value().AsString(), R"([{"y":1}])");
  // The Value() call just before this one is what marks the nested document as an array.
  EXPECT_TRUE(list->JSONObject()->IsArray());
  EXPECT_EQ(list->Count(), 1);
  EXPECT_EQ(list->GetItem(0)->GetNode("y")->Value().AsString(), "1");
  // A missing name gives nullptr rather than throwing.
  EXPECT_EQ(doc->GetNode("missing"), nullptr);
  EXPECT_EQ(doc->GetNode("S"), nullptr);  // names are case-sensitive
}

TEST(JSONRead, ReadReplacesTheFormerContent) {
  auto doc = Parse("[1,2]");
  // `kept` holds its own shared pointer to the first element, so it survives the next Read.
  auto kept = doc->GetItem(0);
  doc->Read(R"({"a":1})");
  EXPECT_FALSE(doc->IsArray());
  EXPECT_EQ(doc->Text(), R"({"a":1})");
  // A member handed out before stays valid after its document moved on.
  EXPECT_EQ(kept->Value().AsString(), "1");
}

// Six hundred objects are nested through member "a". The loop starts at depth 1 for the top
// document and follows "a" while it is an object. It stops on nullptr, because the deepest object
// kept has no members.
TEST(JSONRead, DeepObjectsStopAt512Levels) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(600, '}');
  auto doc = Parse(text);
  int depth = 1;
  auto node = doc->GetNode("a");
  while (node && node->JSONType() == qzvJSONObject) {
    ++depth;
    node = node->JSONObject()->GetNode("a");
  }
  EXPECT_EQ(depth, TqzvJSON::kMaxDepth);
  EXPECT_EQ(node, nullptr);
}

// Asking a string member for its nested document turns it into an empty object, and the written
// text shows it as {}. A list member keeps its list kind, and Clear drops its nested document
// again.
TEST(JSONMember, ReadingTheNestedDocumentMakesAnObject) {
  auto doc = Parse(R"({"s":"text","l":[1]})");
  auto s = doc->GetNode("s");
  EXPECT_FALSE(s->HasJSONObject());
  EXPECT_EQ(s->Count(), 0);
  s->JSONObject();
  EXPECT_EQ(s->JSONType(), qzvJSONObject);
  EXPECT_EQ(doc->Text(), R"({"s":{},"l":[1]})");
  auto l = doc->GetNode("l");
  l->JSONObject();
  EXPECT_EQ(l->JSONType(), qzvJSONList);
  l->Clear();
  EXPECT_FALSE(l->HasJSONObject());
  EXPECT_EQ(l->Count(), 0);
}

// SetNode replaces only the first member named "a", leaving "a":3 alone, and an unknown name such
// as "zz" adds nothing. SetItem(1) replaces "b". Index 7 is beyond the three members and is
// ignored, but a negative index throws.
TEST(JSONMember, SetNodeAndSetItemReplace) {
  auto doc = Parse(R"({"a":1,"b":2,"a":3})");
  doc->SetNode("a", std::make_shared<TqzvObjectJSON>("a", qzvJSONString, TqzvJSONValue("x")));
  doc->SetNode("zz", std::make_shared<TqzvObjectJSON>("zz", qzvJSONNumber, TqzvJSONValue(9)));
  doc->SetItem(1, std::make_shared<TqzvObjectJSON>("c", qzvJSONBoolean, TqzvJSONValue("false")));
  doc->SetItem(7, std::make_shared<TqzvObjectJSON>("d", qzvJSONNumber, TqzvJSONValue(1)));
  EXPECT_EQ(doc->Text(), R"({"a":"x","c":false,"a":3})");
  EXPECT_THROW(doc->SetItem(-1, nullptr), EListError);
}

// The empty document writes as {} or [], depending on SetIsArray. Members of undefined kind are
// left out of the text whether or not they hold a value.
TEST(JSONWrite, EmptyDocumentsAndMembersWithoutKind) {
  TqzvJSON doc;
  EXPECT_EQ(doc.Text(), "{}");
  doc.SetIsArray(true);
  EXPECT_EQ(doc.Text(), "[]");
  doc.SetIsArray(false);
  doc.Append(std::make_shared<TqzvObjectJSON>("u", qzvJSONUndefined, TqzvJSONValue("x")));
  doc.AddPair("a", 1);
  doc.Append(std::make_shared<TqzvObjectJSON>("v", qzvJSONUndefined, TqzvJSONValue()));
  EXPECT_EQ(doc.Text(), R"({"a":1})");
}

// One AddPair per overload. 9007199254740993 lies past the integers a double holds exactly, yet it
// is written digit for digit. 1e21 is written as 1e+21, and the null member stores empty text but
// writes null.
TEST(JSONAdd, EachKindIsWritten) {
  TqzvJSON doc;
  doc.AddPair("s", "text");
  doc.AddPair("i", 42);
  doc.AddPair("l", int64_t{9007199254740993});
  doc.AddPair("d", 0.1);
  doc.AddPair("e", 1e21);
  doc.AddPair("t", true);
  doc.AddPair("f", false);
  doc.AddPair("z");
  doc.AddObject("o", R"({"x": [1, "y"]})");
  doc.AddArray("a", R"([{"k":null}, 2])");
  EXPECT_EQ(doc.Text(), R"({"s":"text","i":42,"l":9007199254740993,"d":0.1,"e":1e+21,"t":true,)"
                        R"("f":false,"z":null,"o":{"x":[1,"y"]},"a":[{"k":null},2]})");
  EXPECT_EQ(doc.GetNode("t")->Value().AsString(), "true");
  EXPECT_EQ(doc.GetNode("z")->Value().AsString(), "");
  EXPECT_EQ(doc.GetNode("z")->JSONType(), qzvJSONNull);
  // The writer's text reads back to itself.
  auto again = Parse(doc.Text());
  EXPECT_EQ(again->Text(), doc.Text());
}

// A string value that already looks like an object, an array or quoted text gets no added quotes.
// Its kind stays string, and Quoted() is true only for the text that brings its own quotes.
TEST(JSONAdd, RawJSONValuesAreNotQuoted) {
  TqzvJSON doc;
  auto o = doc.AddPair("o", R"({"a":1})");
  auto a = doc.AddPair("a", "[1,2]");
  auto q = doc.AddPair("q", "\"already quoted\"");
  EXPECT_FALSE(o->Quoted());
  EXPECT_FALSE(a->Quoted());
  EXPECT_TRUE(q->Quoted());
  EXPECT_EQ(o->JSONType(), qzvJSONString);
  EXPECT_EQ(doc.Text(), R"({"o":{"a":1},"a":[1,2],"q":"already quoted"})");
}

// Adding under an existing name returns the same member and keeps its kind. The number 5 is
// therefore written as the quoted string "5", and the count stays 1.
TEST(JSONAdd, ExistingNameChangesOnlyTheValue) {
  TqzvJSON doc;
  auto first = doc.AddPair("x", "abc");
  auto again = doc.AddPair("x", 5);
  EXPECT_EQ(first, again);
  EXPECT_EQ(doc.Count(), 1);
  EXPECT_EQ(again->JSONType(), qzvJSONString);
  EXPECT_EQ(doc.Text(), R"({"x":"5"})");
  doc.SetEscapeStrings(true);
  doc.AddPair("x", "a\"b");  // escaping applies to new members only
  EXPECT_EQ(doc.Text(), R"({"x":"a"b"})");
}

TEST(JSONAdd, EscapingOfNamesAndStringValues) {
  TqzvJSON doc;
  doc.SetEscapeStrings(true);
  EXPECT_TRUE(doc.EscapeStrings());
  // Every row of the escaping table: short forms, other controls, quote, slash, backslash,
  // printable ASCII and DEL unchanged, BMP characters and a surrogate pair as \u.
  const std::string value = std::string("\b\t\n\f\r\x00\x07\x0B\x1F", 9) +
                            "\"/\\ az~\x7F"
                            "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  doc.AddPair("n\"/\xC3\xA9", value);
  EXPECT_EQ(doc.Text(), R"({"n\"\/\u00E9":"\b\t\n\f\r\u0000\u0007\u000B\u001F\"\/\\ az~)"
                        "\x7F"
                        R"(\u00E9\u20AC\uD83D\uDE00"})");
  EXPECT_EQ(TqzvJSON::Escape("\xFF"
                             "a"),
            "\\uFFFDa");
  // Escaped text stays readable and keeps its escapes.
  auto back = Parse(doc.Text());
  EXPECT_EQ(back->Text(), doc.Text());
  // Without EscapeStrings nothing is touched.
  TqzvJSON raw;
  raw.AddPair("k", "a\"b");
  EXPECT_EQ(raw.Text(), R"({"k":"a"b"})");
}

// A default value reads as "" and as 0, but a value built from "" throws on AsInt64. Spaces and a
// leading plus are accepted. Halves round to even: 2.5 gives 2 and 3.5 gives 4. AsInteger throws
// on 4294967296, and AsInt64 throws on 1e30, because neither fits.
TEST(JSONValue, ConversionsToTextAndNumbers) {
  EXPECT_EQ(TqzvJSONValue().AsString(), "");
  EXPECT_EQ(TqzvJSONValue().AsInt64(), 0);
  EXPECT_TRUE(TqzvJSONValue().IsEmpty());
  EXPECT_EQ(TqzvJSONValue("30").AsInteger(), 30);
  EXPECT_EQ(TqzvJSONValue(" -12 ").AsInteger(), -12);
  EXPECT_EQ(TqzvJSONValue("+7").AsInteger(), 7);
  EXPECT_EQ(TqzvJSONValue("2.5").AsInteger(), 2);
  EXPECT_EQ(TqzvJSONValue("3.5").AsInteger(), 4);
  EXPECT_EQ(TqzvJSONValue("1e3").AsInt64(), 1000);
  EXPECT_EQ(TqzvJSONValue(int64_t{1} << 40).AsString(), "1099511627776");
  EXPECT_EQ(TqzvJSONValue(1.25).AsString(), "1.25");
  EXPECT_EQ(TqzvJSONValue(true).AsString(), "true");
  EXPECT_DOUBLE_EQ(TqzvJSONValue("-2.5e1").AsDouble(), -25.0);
  for (const char* bad : {"", "abc", "12abc", "++1", "0x10", "nan"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(TqzvJSONValue(bad).AsInt64(), EConvertError);
  }
  EXPECT_THROW(TqzvJSONValue("4294967296").AsInteger(), EConvertError);
  EXPECT_THROW(TqzvJSONValue("1e30").AsInt64(), EConvertError);
  try {
    TqzvJSONValue("x1").AsInteger();
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'x1' is not a valid integer value");
  }
}

// SetJSONDocumentClass installs the maker behind NewJSONDocument, and nullptr brings back plain
// TqzvJSON. Documents it hands out stay in a process-wide list until FreeJSONDocument removes
// them.
TEST(JSONFreeStanding, DocumentsComeFromTheReplaceableClass) {
  // An empty subclass, there only to be recognised by dynamic_cast.
  struct Marked : TqzvJSON {};
  auto plain = NewJSONDocument();
  EXPECT_NE(dynamic_cast<TqzvJSON*>(plain.get()), nullptr);
  SetJSONDocumentClass([] { return std::make_shared<Marked>(); });
  auto marked = NewJSONDocument();
  // Reset right away, so that later documents, in this test and in others, are plain again.
  SetJSONDocumentClass(nullptr);
  EXPECT_NE(dynamic_cast<Marked*>(marked.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Marked*>(NewJSONDocument().get()), nullptr);

  // The process-wide list keeps a document alive until it is freed.
  std::weak_ptr<IqzvJSON> watch = marked;
  // Only the list still holds `marked` now, which the weak pointer shows is alive until it is
  // freed.
  marked.reset();
  EXPECT_FALSE(watch.expired());
  FreeJSONDocument(watch.lock());
  EXPECT_TRUE(watch.expired());
  FreeJSONDocument(plain);
  FreeJSONDocument(std::make_shared<TqzvJSON>());  // not in the list: nothing happens
  FreeJSONDocument(nullptr);
  // Freeing drops only the list's hold: the test's own pointer keeps `plain` usable.
  plain->Read(R"({"still":"usable"})");
  EXPECT_EQ(plain->Text(), R"({"still":"usable"})");
}

}  // namespace
}  // namespace qzv
