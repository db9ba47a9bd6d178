// The smallest X.509 building blocks: the object identifier holder every X.509
// object keeps its OIDs in, and the typed owning list the X.509 classes use.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "rtl/RtlString.h"
#include "security/TdsUtils.h"

class TQsASN1ObjectLoader;

// The parts with the separator between them.
String JoinTexts(const std::vector<String>& parts, std::u16string_view separator);

// An owning list of T whose GetItem answers T and whose SetItem refuses nil
// (seInvalidInputArgs) and items of another class.
template <class T>
class TQsX509List : public TQsTypedObjectList<T> {
 public:
  T* GetItem(int index) const { return this->Items(index); }
  void SetItem(int index, std::unique_ptr<T> item) {
    if (!item) throw EQsError(seInvalidInputArgs);
    TQsObjectList::SetItem(index, std::move(item));
  }
};

// A dotted OID with its display name. Names come from the OID table unless set.
class TQsOid : public TQsCloneableObject {
 public:
  using TNotifyEvent = std::function<void(TQsOid* sender)>;

  QS_CLASS_NAME(TQsOid)
  TQsOid() = default;
  explicit TQsOid(std::u16string_view oid);

  std::unique_ptr<TQsCloneableObject> Clone() const override;
  // Copies value and stored name; events and the read-only flag stay.
  void Assign(const TQsCloneableObject* source) override;

  const String& Value() const { return value_; }
  // Changes the value; the stored name becomes the table's name (empty when unknown).
  void SetValue(std::u16string_view oid);
  // The stored name, else the dotted value.
  String Name() const { return name_.empty() ? value_ : name_; }
  // Stores the name; a name the table knows also sets the value.
  void SetName(std::u16string_view name);
  bool ReadOnly() const { return readOnly_; }
  // seChangingReadOnlyObject while read-only.
  void CheckReadOnly() const;

 protected:
  friend class TQsASN1ObjectLoader;
  friend class TQsAlgorithmIdentifier;
  void SetReadOnly(bool value) { readOnly_ = value; }
  TNotifyEvent OnChanging;
  TNotifyEvent OnChange;

 private:
  template <class F>
  void Change(F&& apply);
  String value_;
  String name_;
  bool readOnly_ = false;
};

using TQsOidList = TQsX509List<TQsOid>;
