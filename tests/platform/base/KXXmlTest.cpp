// The XML text reader: node kinds, qualified names, attributes by index and by name, text
// in UTF-16 and outside the ASCII range, and malformed input ending the reading quietly.
#include <gtest/gtest.h>

#include <vector>

#include "base/KXXml.h"

namespace {

// The defaulted comparison lets a whole document be checked as one vector in a single EXPECT_EQ.
struct TNode {
  TXmlNodeType Type;
  String Name, Value;
  bool operator==(const TNode&) const = default;
};

// Copies every node before the next Read moves the reader on. Failed is asked after the loop,
// since Read returns false both at a proper end and at an error.
std::vector<TNode> ReadAll(const String& text, bool* failed = nullptr) {
  XmlTextReader r(text);
  std::vector<TNode> out;
  while (r.Read()) out.push_back({r.NodeType(), r.FullName(), r.Value()});
  if (failed) *failed = r.Failed();
  return out;
}

TEST(XmlTextReader, NodesOfADocument) {
  const std::vector<TNode> nodes = ReadAll(u"<qn:a xmlns:qn=\"urn:x\" k=\"v\"><b>t\u00e9\u4e16</b><c/><!--n--></qn:a>");
  const std::vector<TNode> expected = {
      {ntElement, u"qn:a", u""},      {ntElement, u"b", u""},  {ntText, u"", u"t\u00e9\u4e16"},
      {ntEndElement, u"b", u""},      {ntEmptyElement, u"c", u""}, {ntComment, u"#comment", u""},
      {ntEndElement, u"qn:a", u""}};
  EXPECT_EQ(nodes, expected);
}

TEST(XmlTextReader, AttributesByIndexAndByName) {
  // The leading byte order mark must not count as text before the root, and both quote styles are
  // accepted. The reference in the second value is resolved, so five characters of markup and a
  // digit come back as "&2".
  XmlTextReader r(u"\uFEFF<r one=\"1\" two='&amp;2'/>");
  ASSERT_TRUE(r.Read());
  EXPECT_EQ(r.NodeType(), ntEmptyElement);
  ASSERT_EQ(r.AttributeCount(), 2);
  EXPECT_EQ(r.GetAttribute(u"two"), u"&2");
  EXPECT_EQ(r.GetAttribute(u"TWO"), u"");  // names compare exactly
  ASSERT_TRUE(r.MoveToAttribute(1));
  EXPECT_EQ(r.NodeType(), ntAttribute);
  EXPECT_EQ(r.FullName(), u"two");
  EXPECT_EQ(r.Value(), u"&2");
  ASSERT_TRUE(r.MoveToAttribute(0));
  EXPECT_EQ(r.FullName(), u"one");
  EXPECT_FALSE(r.MoveToAttribute(2));
  // The empty element is the only node, so the next Read ends the document, even though the reader
  // was last moved to an attribute.
  EXPECT_FALSE(r.Read());
  EXPECT_FALSE(r.Failed());
}

TEST(XmlTextReader, MalformedInputEndsTheReading) {
  for (const String& text : {String(u"<a><b></a>"), String(u"not xml"), String(u"<a x=1/>"), String(u""),
                             String(u"<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>")}) {
    bool failed = false;
    const std::vector<TNode> nodes = ReadAll(text, &failed);
    EXPECT_TRUE(failed || nodes.empty() || nodes.back().Value.find(u"root:") == String::npos) << StringToUtf8(text);
    // "root:" would show up in a value only if the external entity had been replaced by the
    // content of the file it names.
    for (const TNode& n : nodes) EXPECT_EQ(n.Value.find(u"root:"), String::npos);
  }
  XmlTextReader r(u"<a><b></a>");
  while (r.Read()) {
  }
  EXPECT_TRUE(r.Failed());
  // After a failure the reader stands on no node, so nothing of the last good element can be read.
  EXPECT_EQ(r.NodeType(), ntNone);
  EXPECT_EQ(r.AttributeCount(), 0);
}

}  // namespace
