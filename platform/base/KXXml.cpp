/*
 * Wraps libxml2's pull reader in a class that deals in String and in the framework's own node
 * kinds. The constructor converts the text to UTF-8 and opens the reader on it; Read then steps
 * from node to node, and the other methods answer for the node it stopped at. They share one flag,
 * failed_: once it is set, Read stops and the accessors give empty answers, so a caller can check
 * Failed once after its loop.
 */
#include "base/KXXml.h"

#include <libxml/xmlreader.h>

#include <string>

// Keeps the converted text beside the reader that parses it: the text must stay in place until the
// destructor has freed the reader.
struct XmlTextReader::TImpl {
  std::string utf8;
  xmlTextReaderPtr reader = nullptr;
  bool onAttribute = false;
};

namespace {

// Parse errors end the reading; nothing is printed.
void IgnoreError(void*, const char*, xmlParserSeverities, xmlTextReaderLocatorPtr) {}

// A null from libxml2 (no name, no value) becomes an empty String.
String FromXml(const xmlChar* s) { return s ? Utf8ToString(reinterpret_cast<const char*>(s)) : String(); }

// For strings that libxml2 allocates for the caller: copied, then freed. The const strings stay
// with the reader and go through FromXml alone.
String TakeXml(xmlChar* s) {
  String out = FromXml(s);
  xmlFree(s);
  return out;
}

}  // namespace

XmlTextReader::XmlTextReader(const String& text) : impl_(std::make_unique<TImpl>()) {
  std::u16string_view body = text;
  if (!body.empty() && body.front() == u'\xFEFF') body.remove_prefix(1);
  impl_->utf8 = StringToUtf8(body);
  // No network, no entity expansion from outside, no DTD loading.
  impl_->reader = xmlReaderForMemory(impl_->utf8.data(), int(impl_->utf8.size()), nullptr, "UTF-8", XML_PARSE_NONET);
  if (!impl_->reader) {
    failed_ = true;
    return;
  }
  xmlTextReaderSetErrorHandler(impl_->reader, IgnoreError, nullptr);
}

XmlTextReader::~XmlTextReader() {
  if (impl_->reader) xmlFreeTextReader(impl_->reader);
}

bool XmlTextReader::Read() {
  if (failed_ || !impl_->reader) return false;
  impl_->onAttribute = false;
  const int r = xmlTextReaderRead(impl_->reader);
  // libxml2 answers 1 for a node, 0 at the end and -1 for an error, so a normal end leaves Failed
  // false.
  if (r < 0) failed_ = true;
  return r == 1;
}

TXmlNodeType XmlTextReader::NodeType() const {
  if (failed_ || !impl_->reader) return ntNone;
  switch (xmlTextReaderNodeType(impl_->reader)) {
    case XML_READER_TYPE_ELEMENT:
      return xmlTextReaderIsEmptyElement(impl_->reader) == 1 ? ntEmptyElement : ntElement;
    case XML_READER_TYPE_ATTRIBUTE: return ntAttribute;
    case XML_READER_TYPE_END_ELEMENT: return ntEndElement;
    case XML_READER_TYPE_COMMENT: return ntComment;
    case XML_READER_TYPE_PROCESSING_INSTRUCTION: return ntProcessingInstruction;
    case XML_READER_TYPE_DOCUMENT_TYPE: return ntDocumentType;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA: return ntText;
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: return ntWhitespace;
    case XML_READER_TYPE_NONE: return ntNone;
    default: return ntOther;
  }
}

String XmlTextReader::FullName() const {
  // libxml2 names text nodes "#text"; callers get an empty name instead.
  if (failed_ || !impl_->reader || NodeType() == ntText) return String();
  return FromXml(xmlTextReaderConstName(impl_->reader));
}

String XmlTextReader::Value() const {
  if (failed_ || !impl_->reader) return String();
  const TXmlNodeType t = NodeType();
  if (t != ntText && t != ntAttribute && t != ntWhitespace) return String();
  return FromXml(xmlTextReaderConstValue(impl_->reader));
}

int XmlTextReader::AttributeCount() const {
  if (failed_ || !impl_->reader) return 0;
  const int n = xmlTextReaderAttributeCount(impl_->reader);
  return n < 0 ? 0 : n;
}

bool XmlTextReader::MoveToAttribute(int index) {
  if (failed_ || !impl_->reader || index < 0) return false;
  // Back to the element first, so that a missing index (2 on an element with two attributes)
  // leaves the reader on the element.
  if (impl_->onAttribute) xmlTextReaderMoveToElement(impl_->reader);
  impl_->onAttribute = xmlTextReaderMoveToAttributeNo(impl_->reader, index) == 1;
  return impl_->onAttribute;
}

String XmlTextReader::GetAttribute(const String& name) const {
  if (failed_ || !impl_->reader) return String();
  const std::string n = StringToUtf8(name);
  return TakeXml(xmlTextReaderGetAttribute(impl_->reader, reinterpret_cast<const xmlChar*>(n.c_str())));
}
