#include "security/TdsX509Base.h"

#include "security/TdsOids.h"

String JoinTexts(const std::vector<String>& parts, std::u16string_view separator) {
  String out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// TQsOid

TQsOid::TQsOid(std::u16string_view oid) { SetValue(oid); }

std::unique_ptr<TQsCloneableObject> TQsOid::Clone() const {
  auto copy = std::make_unique<TQsOid>();
  copy->Assign(this);
  return copy;
}

void TQsOid::CheckReadOnly() const {
  if (readOnly_) throw EQsError(seChangingReadOnlyObject);
}

template <class F>
void TQsOid::Change(F&& apply) {
  if (OnChanging) OnChanging(this);
  apply();
  if (OnChange) OnChange(this);
}

void TQsOid::Assign(const TQsCloneableObject* source) {
  const auto* other = dynamic_cast<const TQsOid*>(source);
  if (!other) RaiseAssignError(source);
  CheckReadOnly();
  if (other == this) return;
  Change([&] {
    value_ = other->value_;
    name_ = other->name_;
  });
}

void TQsOid::SetValue(std::u16string_view oid) {
  CheckReadOnly();
  if (oid == value_) return;
  Change([&] {
    value_ = String(oid);
    name_ = OIDToName(oid);
  });
}

void TQsOid::SetName(std::u16string_view name) {
  CheckReadOnly();
  if (name == name_) return;
  Change([&] {
    name_ = String(name);
    String oid = NameToOID(name);
    if (!oid.empty()) value_ = std::move(oid);
  });
}
