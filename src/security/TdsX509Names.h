// X.501 / X.509 names: attribute type-and-value pairs, attributes, relative
// and full distinguished names, and the GeneralName / GeneralNames of RFC 5280,
// with their DER encoders, their loaders from decoded ASN.1 nodes, lookups by
// attribute name, equality and display texts.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "rtl/RtlString.h"
#include "security/TdsASN1.h"
#include "security/TdsX509Base.h"

class TQsASN1ObjectLoader;

class TQsAttributeTypeAndValue : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TQsAttributeTypeAndValue)
  // value: the content octets of an element of the given universal type.
  TQsAttributeTypeAndValue(std::u16string_view oid, const TBytes& value, TQsASN1DataType dataType);
  // The content octets of the text for that type.
  TQsAttributeTypeAndValue(std::u16string_view oid, std::u16string_view value, TQsASN1DataType dataType);

  std::unique_ptr<TQsCloneableObject> Clone() const override;
  void Assign(const TQsCloneableObject* source) override;
  // Same data type and the same value octets; the types are not compared.
  bool Equals(const TQsAttributeTypeAndValue* other) const;

  const TQsOid& AttrType() const { return *attrType_; }
  void SetAttrType(const TQsOid& oid) { attrType_->Assign(&oid); }
  TQsASN1DataType DataType() const { return dataType_; }
  const TBytes& Value() const { return value_; }
  // The value as text (characters of the string types, hex otherwise).
  String ValueText() const;
  // The OID element followed by the value element (the inside of the SEQUENCE).
  TBytes Encode() const;

 private:
  std::unique_ptr<TQsOid> attrType_;
  TQsASN1DataType dataType_;
  TBytes value_;
};

using TQsAttributeTypeAndValueList = TQsX509List<TQsAttributeTypeAndValue>;

// An attribute with several values; each value repeats the attribute's type.
class TQsAttribute : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TQsAttribute)
  TQsAttribute();
  explicit TQsAttribute(std::u16string_view oid);

  std::unique_ptr<TQsCloneableObject> Clone() const override;
  void Assign(const TQsCloneableObject* source) override;

  const TQsOid& AttrType() const { return *attrType_; }
  void SetAttrType(const TQsOid& oid) { attrType_->Assign(&oid); }
  // nil: seInvalidInputArgs.
  void AddValue(std::unique_ptr<TQsAttributeTypeAndValue> value);
  void AddValue(const TBytes& value, TQsASN1DataType dataType);
  void AddValue(std::u16string_view value, TQsASN1DataType dataType);
  void ClearValues() { values_.Clear(); }
  void DeleteValue(int index) { values_.Delete(index); }
  TQsAttributeTypeAndValue* GetValue(int index) const { return values_.GetItem(index); }
  void SetValue(int index, std::unique_ptr<TQsAttributeTypeAndValue> value) { values_.SetItem(index, std::move(value)); }
  int ValueCount() const { return values_.Count(); }
  const TQsAttributeTypeAndValueList& Values() const { return values_; }

  // SEQUENCE {type, SET OF values}.
  TBytes Encode() const;
  // A SEQ {"Type", "Values"} node.
  void LoadFromNode(TQsASN1Node* node);

 private:
  std::unique_ptr<TQsOid> attrType_;
  TQsAttributeTypeAndValueList values_;
};

class TQsAttributeList : public TQsX509List<TQsAttribute> {
 public:
  // The template the list encodes with: SET OF Attribute.
  virtual TQsASN1Template Template() const { return atAttributeSet; }
  TBytes Encode() const;

 protected:
  friend class TQsASN1ObjectLoader;
  // A SET OF Attribute node; clears the list first.
  void LoadFromNode(TQsASN1Node* node);
};

class TQsRelativeDistinguishedName : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TQsRelativeDistinguishedName)
  std::unique_ptr<TQsCloneableObject> Clone() const override;
  void Assign(const TQsCloneableObject* source) override;

  int AttributeCount() const { return attributes_.Count(); }
  TQsAttributeTypeAndValue* GetAttribute(int index) const { return attributes_.GetItem(index); }
  void Add(std::unique_ptr<TQsAttributeTypeAndValue> attribute);
  void Delete(int index) { attributes_.Delete(index); }
  // The first attribute whose dotted type or display name equals name (case
  // ignored); -1 when none.
  int IndexOf(std::u16string_view name) const;
  void Remove(std::u16string_view name);
  String GetNameAt(int index) const;
  String GetValueAt(int index) const;
  // seDistinguishedNameNotFound when no attribute has the name.
  String GetValue(std::u16string_view name) const;
  // Same attributes in any order, each matched once by type and value.
  bool Equals(const TQsRelativeDistinguishedName* other) const;
  // "CN=Example CA, O=Example".
  String ToString() const;
  // One SET element, attributes in list order.
  TBytes Encode() const;
  // A SET OF "Attr" node; clears first.
  void LoadFromNode(TQsASN1Node* node);

 private:
  TQsAttributeTypeAndValueList attributes_;
};

class TQsDistinguishedName : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TQsDistinguishedName)
  std::unique_ptr<TQsCloneableObject> Clone() const override;
  void Assign(const TQsCloneableObject* source) override;

  int RDNCount() const { return static_cast<int>(rdns_.size()); }
  // seInvalidInputArgs out of range.
  TQsRelativeDistinguishedName* GetRDN(int index) const;
  TQsRelativeDistinguishedName* AddRDN();
  void Clear() { rdns_.clear(); }
  int AttributeCount() const;
  // Counting the attributes of all RDNs in order; -1 when none has the name.
  int IndexOf(std::u16string_view name) const;
  // Indexes count all attributes; out of range: Exception "List index out of bounds (%d)".
  String GetNameAt(int index) const;
  String GetValueAt(int index) const;
  // seDistinguishedNameNotFound when no attribute has the name.
  String GetValue(std::u16string_view name) const;
  bool Equals(const TQsDistinguishedName* other) const;
  // "C=US; O=Example; CN=Example CA"; empty for no RDNs.
  String ToString() const;
  // The Name SEQUENCE; each RDN as its own Encode gives it.
  TBytes Encode() const;

 protected:
  friend class TQsASN1ObjectLoader;
  friend class TQsGeneralName;
  // A SEQ OF RDN node; clears first.
  void LoadFromNode(TQsASN1Node* node);

 private:
  // The RDN holding the attribute at a DN-wide index, and its index there.
  std::pair<const TQsRelativeDistinguishedName*, int> Locate(int index) const;
  std::vector<std::unique_ptr<TQsRelativeDistinguishedName>> rdns_;
};

using TQsDistinguishedNameList = TQsX509List<TQsDistinguishedName>;

class TQsGeneralName : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TQsGeneralName)
  TQsGeneralName() = default;
  TQsGeneralName(std::u16string_view choiceName, std::u16string_view value);

  std::unique_ptr<TQsCloneableObject> Clone() const override;
  void Assign(const TQsCloneableObject* source) override;
  // Same kind of name, then: directory names by their DN, others by value
  // ignoring case.
  bool Equals(const TQsGeneralName* other) const;
  // True only for a directory name with that DN.
  bool Equals(const TQsDistinguishedName* name) const;
  // A "DirectoryName" alternative, or a bare directory name (no alternative,
  // a DN with RDNs) as the old authority key identifier holds them.
  bool IsDirectoryName() const;

  const String& ChoiceName() const { return choiceName_; }
  const String& Value() const { return value_; }
  const TQsDistinguishedName& DirectoryName() const { return directoryName_; }
  // Copies the DN; alternative and value stay.
  void SetDirectoryName(const TQsDistinguishedName& name) { directoryName_.Assign(&name); }
  // "DNSName=server01", "Directory Address: C=US; ...".
  String ToString() const;
  // The selected alternative of a GeneralName CHOICE.
  void LoadFromNode(TQsASN1Node* node);

 private:
  String choiceName_;
  String value_;
  TQsDistinguishedName directoryName_;
};

class TQsGeneralNames : public TQsX509List<TQsGeneralName> {
 public:
  bool Equals(const TQsGeneralNames* other) const;
  // An item that is a directory name equal to name.
  bool ContainsName(const TQsDistinguishedName* name) const;
  // The first item of that alternative (case ignored), else nil.
  TQsGeneralName* FindByChoiceName(std::u16string_view choiceName) const;
  // Item texts joined with "; ".
  String ToString() const;
  // A SEQ OF "Name" CHOICE node; appends (an absent node adds nothing).
  void LoadFromNode(TQsASN1Node* node);
};
