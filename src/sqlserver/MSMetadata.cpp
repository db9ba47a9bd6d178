/*
 * Maps the chosen object type to a metadata kind name and writes paired restrictions.
 */
#include "sqlserver/MSMetadata.h"

namespace {
// Indexed by TMSObjectType, so the order must match the enumeration: otColumns is 3 and selects
// "columns".
constexpr const char16_t* kKinds[] = {u"databases", u"tables",       u"constraints", u"columns",
                                      u"indexes",   u"indexcolumns", u"procedures",  u"procedureparameters"};
}  // namespace

TMSMetadata::TMSMetadata(TComponent* owner) : TYKMetaData(owner) { SetMetaDataKind(kKinds[otDatabases]); }

void TMSMetadata::SetObjectType(TMSObjectType value) {
  RTL_ASSERT(value <= otStoredProcParams, u"MSMetadata");
  Close();
  // Marks the field definitions stale, as another kind has other columns.
  FieldDefs().SetUpdated(false);
  FObjectType = value;
  SetMetaDataKind(kKinds[value]);
}

void TMSMetadata::SetPair(const String& first, const String& second, const String& value) {
  SetRestriction(first, value);
  SetRestriction(second, value);
}
