/*
 * Searches a sorted compile-time table, by identifier with a binary search and by name with a
 * linear scan.
 */
#include "security/TdsOids.h"

#include <algorithm>

namespace {
constexpr TOID_DESC kOids[] = {
#include "security/TdsOidsTable.inc"
};

constexpr bool OidLess(const TOID_DESC& a, const TOID_DESC& b) { return a.OId < b.OId; }
static_assert(std::is_sorted(std::begin(kOids), std::end(kOids), OidLess),
              "the OID table must stay in character-code order of its identifiers");
}  // namespace

const std::span<const TOID_DESC> OidDescriptions(kOids);

String OIDToName(std::u16string_view oid) {
  const TOID_DESC key{oid, {}};
  auto it = std::lower_bound(std::begin(kOids), std::end(kOids), key, OidLess);
  // lower_bound may stop at the next larger identifier, hence the equality test.
  return it != std::end(kOids) && it->OId == oid ? String(it->Desc) : String();
}

String NameToOID(std::u16string_view name) {
  for (const TOID_DESC& row : kOids)
    if (SameText(row.Desc, name)) return String(row.OId);
  return String();
}
