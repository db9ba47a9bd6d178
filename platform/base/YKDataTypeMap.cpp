/*
 * Keeps an ordered list of column type rules, checking the bounds on entry and copying the whole
 * list on assignment.
 */
#include "base/YKDataTypeMap.h"

#include "rtl/RtlException.h"

RTL_DEFINE_CLASS(TYKMapRules, TPersistent, nullptr)

void TYKMapRules::AddDBTypeRule(int dbType, int lengthMin, int lengthMax, int scaleMin, int scaleMax, int fieldType,
                                bool ignoreErrors) {
  // A negative bound is open, so lengths 5 to -1 pass, while 10 to 5 raise before anything is
  // stored.
  if ((lengthMin >= 0 && lengthMax >= 0 && lengthMin > lengthMax) ||
      (scaleMin >= 0 && scaleMax >= 0 && scaleMin > scaleMax))
    DatabaseError(u"Invalid data type rule: the lower bound lies above the upper");
  rules_.push_back({dbType, lengthMin, lengthMax, scaleMin, scaleMax, fieldType, ignoreErrors});
}

void TYKMapRules::Delete(int index) {
  if (index < 0 || index >= Count()) throw EListError(Format(u"List index out of bounds (%d)", {index}));
  rules_.erase(rules_.begin() + index);
}

void TYKMapRules::Assign(const TPersistent* source) {
  if (const auto* other = dynamic_cast<const TYKMapRules*>(source)) {
    // Replaces the list; rules held before are dropped, not merged.
    rules_ = other->rules_;
    return;
  }
  TPersistent::Assign(source);
}
