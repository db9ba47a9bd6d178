// A forward-only XML text reader of the base data-access framework, over libxml2:
// it reads a document node by node, and on an element it visits the attributes by
// index. Malformed input ends the reading (Read answers false and Failed true); the
// reader never raises for what the text holds.
#pragma once

#include <memory>

#include "rtl/RtlString.h"

// The reader's node kinds.
enum TXmlNodeType : int {
  ntNone = 0,
  ntElement = 1,
  ntAttribute = 2,
  ntEmptyElement = 3,  // an element written <a/>: no end element follows
  ntEndElement = 4,
  ntComment = 5,
  ntProcessingInstruction = 6,
  ntDocumentType = 7,
  ntText = 8,  // text and CDATA
  ntWhitespace = 9,
  ntOther = 10,
};

class XmlTextReader {
 public:
  explicit XmlTextReader(const String& text);
  ~XmlTextReader();
  XmlTextReader(const XmlTextReader&) = delete;
  XmlTextReader& operator=(const XmlTextReader&) = delete;

  // Moves to the next node; false at the end of the document or at malformed input.
  bool Read();
  bool Failed() const { return failed_; }
  // The kind of the node the reader is on (an attribute after MoveToAttribute).
  TXmlNodeType NodeType() const;
  // The qualified name ("prefix:local") of the node; empty for text.
  String FullName() const;
  // Text of a text node, value of an attribute; empty otherwise.
  String Value() const;
  int AttributeCount() const;
  // Moves to the attribute at Index (0-based); false when there is none.
  bool MoveToAttribute(int index);
  // The value of the current element's attribute Name (qualified, exact case); an empty
  // string when it has none.
  String GetAttribute(const String& name) const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
  bool failed_ = false;
};
