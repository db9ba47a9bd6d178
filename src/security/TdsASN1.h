// The ASN.1 engine: template nodes bound to BER input or filled for DER
// output, typed value conversions, the compiled-template cache and the
// compiler object that parses and encodes.
//
// Parsing copies no values: a bound node records where its element lies in
// the source stream and the getters read from there. The stream must stay
// alive and unchanged while values are read. Nodes of a built tree (no source)
// read back the values set on them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string_view>
#include <vector>

#include "rtl/RtlDateTime.h"
#include "rtl/RtlString.h"
#include "security/TdsASN1Consts.h"
#include "security/TdsUtils.h"

// The value of one element: what was set on it, or where it lies in a source.
struct TQsASN1NodeData {
  TBytes Value;                    // set octets; a BIT STRING includes its unused-bits octet;
                                   // a raw encoding holds the whole element, its first
                                   // HeaderLength octets being identifier and length
  std::istream* Source = nullptr;  // not owned; absent in built trees
  int64_t Offset = 0;              // first octet of the element in the source
  int64_t HeaderLength = 0;        // identifier and length octets before the content
  int64_t ContentLength = 0;       // for an indefinite length: up to the end-of-contents
  int64_t ExternalLength = 0;      // > 0: content octets the caller writes outside the encoding
  TQsASN1DataType DataType = dtAny;
  bool Indefinite = false;         // decoded with an indefinite length (00 00 follows the content)
};

// count octets of the source from offset; seWrongDataFormat when it has fewer.
TBytes ReadASN1Source(std::istream* source, int64_t offset, int64_t count);

// Conversions from content octets (read from the source, else the set value).
class TQsASN1ValueReader {
 public:
  static TBytes Content(const TQsASN1NodeData& data);
  static TBytes AsBytes(const TQsASN1NodeData& data);
  static bool AsBoolean(const TQsASN1NodeData& data);
  static int64_t AsInt64(const TQsASN1NodeData& data);
  static TBytes AsBigInteger(const TQsASN1NodeData& data);
  static String AsOID(const TQsASN1NodeData& data);
  static TDateTime AsDateTime(const TQsASN1NodeData& data);
  static String AsString(const TQsASN1NodeData& data);
  static String AsWideString(const TQsASN1NodeData& data) { return AsString(data); }
  // Dotted text of OID content; seWrongDataFormat when it ends inside an arc
  // or an arc does not fit 64 bits.
  static String OIDToText(const uint8_t* content, size_t count);
  // False where OIDToText would raise.
  static bool IsValidOID(const uint8_t* content, size_t count);
};

// Conversions into the value octets of the record.
class TQsASN1ValueWriter {
 public:
  static void SetAsBytes(TQsASN1NodeData& data, const TBytes& value);
  static void SetAsBoolean(TQsASN1NodeData& data, bool value);
  static void SetAsInt64(TQsASN1NodeData& data, int64_t value);
  static void SetAsBigInteger(TQsASN1NodeData& data, const TBytes& value);
  static void SetAsOID(TQsASN1NodeData& data, std::u16string_view oid);
  static void SetAsDateTime(TQsASN1NodeData& data, TDateTime value);
  static void SetAsString(TQsASN1NodeData& data, std::u16string_view value);
  static void SetAsWideString(TQsASN1NodeData& data, std::u16string_view value) {
    SetAsString(data, value);
  }
  // OID content of dotted text; seCannotConvert for anything but digits and
  // dots, a first arc above 2, a second arc of 40 or more under arcs 0 and 1,
  // and arcs beyond 64 bits.
  static TBytes TextToOID(std::u16string_view oid);
};

class TQsASN1Node {
 public:
  TQsASN1Node();
  ~TQsASN1Node();
  TQsASN1Node(const TQsASN1Node&) = delete;
  TQsASN1Node& operator=(const TQsASN1Node&) = delete;

  // Structure
  TQsASN1Node* AddChild(TQsASN1DataType type);
  // Deep copy of the template (no values, items or external lengths) whose
  // parent is the given node: a copy taken from the shared cache gets none,
  // so nothing set on it reaches the cache.
  std::unique_ptr<TQsASN1Node> Clone(TQsASN1Node* parent = nullptr) const;
  TQsASN1Node* GetActual();
  // seInvalidInputArgs unless a CHOICE with an alternative of that name (case ignored).
  void SelectChoice(std::u16string_view name);
  // seLexemNotFound when no node below has the name (case ignored).
  TQsASN1Node* FindNode(std::u16string_view name);
  TQsASN1Node* GetItem(int index) const;
  int GetItemCount() const;
  // ARRAY, SEQ and SET only (else seCannotConvert); below 1 frees the items.
  void SetItemCount(int count);

  const String& Name() const { return name_; }
  TQsASN1Node* Parent() const { return parent_; }
  int ChildCount() const { return static_cast<int>(children_.size()); }
  TQsASN1Node* Children(int index) const { return children_.at(static_cast<size_t>(index)).get(); }
  uint8_t Identifier() const { return identifier_; }
  TQsLexemStatuses Status() const { return status_; }
  TQsASN1DataTypes AcceptedTypes() const { return acceptedTypes_; }
  int SelectedIndex() const { return selected_; }
  const String& FixedValue() const { return fixedValue_; }
  const TQsASN1NodeData& Data() const { return data_; }

  TQsASN1DataType DataType() const { return data_.DataType; }
  // For an ANY node still without a type, or a collapsed CHOICE given one of
  // its types; a typed node raises seDataTypeIsSet.
  TQsASN1Node* SetDataType(TQsASN1DataType type);
  // n content octets supplied outside the encoding (below 1: seInvalidInputArgs).
  void SetExternalLength(int64_t count);
  bool IsEmpty() const { return status_.Contains(lsEmpty); }
  int64_t HeaderLength() const { return data_.HeaderLength; }
  // The whole element as decoded (zero octets without a source), or the set raw encoding.
  TBytes GetEncodedBytes() const;
  // A complete encoding written unchanged by the encoder.
  void SetEncodedBytes(const TBytes& encoded);
  // The bound content; seInternalError for a non-empty node without a source.
  TQsStreamRange* GetValueStream();

  // Typed values
  TBytes AsBytes() const;
  void SetAsBytes(const TBytes& value);
  bool AsBoolean() const;
  void SetAsBoolean(bool value);
  int64_t AsInt64() const;
  void SetAsInt64(int64_t value);
  TBytes AsBigInteger() const;
  void SetAsBigInteger(const TBytes& value);
  String AsOID() const;
  void SetAsOID(std::u16string_view value);
  // Local time. Setting a time on a CHOICE of UTCTime and GeneralizedTime
  // picks UTCTime for 1950 to 2049 and GeneralizedTime otherwise.
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime value);
  String AsString() const;
  void SetAsString(std::u16string_view value);
  String AsWideString() const;
  void SetAsWideString(std::u16string_view value);

 private:
  friend class TQsASN1Compiler;
  friend struct TQsASN1Decoder;
  friend struct TQsASN1Encoder;
  friend struct TQsTemplateCompiler;

  void MarkNotEmpty();
  // A collapsed CHOICE without a type yet takes the first of the types in
  // the set; other nodes stay as they are.
  void TakeChoiceType(std::initializer_list<TQsASN1DataType> preferred);
  template <class F>
  void Store(F&& write);
  TQsASN1Node* Search(std::u16string_view name);

  TQsASN1NodeData data_;
  std::unique_ptr<TQsStreamRange> valueRange_;
  TQsASN1Node* parent_ = nullptr;
  int64_t cursor_ = 0;  // decoding: content octets consumed
  String name_;
  String fixedValue_;
  int selected_ = -1;
  TQsASN1DataTypes acceptedTypes_;
  uint8_t identifier_ = 0;
  TQsLexemStatuses status_{lsEmpty};
  std::vector<std::unique_ptr<TQsASN1Node>> children_;
  std::unique_ptr<std::vector<std::unique_ptr<TQsASN1Node>>> items_;
};

// Compiles a template text into a new root (type ANY, no name) whose children
// are the text's top-level elements. Malformed text: seWrongDataFormat.
std::unique_ptr<TQsASN1Node> CompileASN1Template(std::string_view text);
// The text of a built-in template.
std::string_view ASN1TemplateText(TQsASN1Template id);
// The shared compiled root, compiled on first use; read-only: work on a Clone.
const TQsASN1Node& GetASN1Template(TQsASN1Template id);

class TQsASN1Compiler {
 public:
  TQsASN1Compiler();
  ~TQsASN1Compiler();
  TQsASN1Compiler(const TQsASN1Compiler&) = delete;
  TQsASN1Compiler& operator=(const TQsASN1Compiler&) = delete;

  // False when the input does not fit the template (the tree stays, partly
  // bound); damaged framing raises seWrongDataFormat.
  bool Parse(TQsASN1Template id, const TBytes& bytes);
  // Decodes from the stream's position to its end; the stream is referenced.
  bool Parse(TQsASN1Template id, std::istream& stream);
  // The same over a template compiled by the caller.
  bool Parse(const TQsASN1Node& templateRoot, const TBytes& bytes);
  bool Parse(const TQsASN1Node& templateRoot, std::istream& stream);
  // A fresh, empty tree to fill; true.
  bool Build(TQsASN1Template id);
  bool Build(const TQsASN1Node& templateRoot);
  // DER of the tree; seInternalError without a tree or elements.
  TBytes Encode();

  TQsASN1Node* FindNode(std::u16string_view name);
  TQsASN1Node* Root() const;
  TQsASN1Node* Tree() const { return tree_.get(); }

 private:
  void Reset(const TQsASN1Node& templateRoot);
  std::unique_ptr<TQsASN1Node> tree_;
  std::unique_ptr<std::istream> ownedSource_;
};
