// Fuzz target of the JSON reader. Any bytes are read as a document; the document is written,
// and the written text must read back to a document that writes the same text again (the
// writer only produces what the reader accepts). The bytes are also added as an escaped name
// and string value, and that text must read back to exactly that one member.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qzvJSON.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Reads every member's value (a container's value, its whole text, only near the top, so
// that deep documents stay linear), which also marks nested list documents as arrays.
void Walk(qzv::IqzvJSON& doc, int depth) {
  for (int i = 0; i < doc.Count(); ++i) {
    auto m = doc.GetItem(i);
    if (!m->HasJSONObject() || depth < 4) (void)m->Value();
    if (m->HasJSONObject()) Walk(*m->JSONObject(), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  qzv::TqzvJSON doc;
  doc.Read(input);
  const std::string text = doc.Text();
  qzv::TqzvJSON again;
  again.Read(text);
  Check(again.Text() == text);
  Walk(again, 0);
  Check(again.Text() == text);

  qzv::TqzvJSON added;
  added.SetEscapeStrings(true);
  added.AddPair(std::string(input), std::string(input));
  const std::string escaped = qzv::TqzvJSON::Escape(input);
  if (escaped.empty() || (escaped.front() != '{' && escaped.front() != '[')) {
    qzv::TqzvJSON back;
    back.Read(added.Text());
    Check(back.Count() == 1);
    Check(back.GetItem(0)->Name() == escaped);
    Check(back.GetItem(0)->Value().AsString() == escaped);
  }
  return 0;
}
