// The data-type map a connection or a dataset carries: the application's rules that
// choose the field data type of a column by its database type, length and scale
// (record-layer data types). A dataset's rules come before its connection's: the
// first rule that matches a column decides.
#pragma once

#include <vector>

#include "base/KXDataTypeMap.h"
#include "rtl/RtlComponent.h"
#include "rtl/RtlTypInfo.h"

class TYKMapRules : public TPersistent {
  RTL_PUBLISHED(TYKMapRules)
 public:
  // Columns of DBType become fields of FieldType; IgnoreErrors: a rule the provider
  // cannot follow leaves the field as it is instead of raising.
  void AddDBTypeRule(int dbType, int fieldType, bool ignoreErrors = false) {
    AddDBTypeRule(dbType, -1, -1, -1, -1, fieldType, ignoreErrors);
  }
  // Only columns whose length and scale lie in the ranges (-1: no bound).
  void AddDBTypeRule(int dbType, int lengthMin, int lengthMax, int scaleMin, int scaleMax, int fieldType,
                     bool ignoreErrors = false);
  void Clear() { rules_.clear(); }
  void Delete(int index);
  int Count() const { return int(rules_.size()); }
  const std::vector<TKXMapRule>& Rules() const { return rules_; }
  void Assign(const TPersistent* source) override;

 private:
  std::vector<TKXMapRule> rules_;
};
