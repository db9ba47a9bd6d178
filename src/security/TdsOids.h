// Display names of object identifiers ("CN", "Key Usage", "sha256RSA") and the
// identifiers behind them.
#pragma once

#include <span>
#include <string_view>

#include "rtl/RtlString.h"

struct TOID_DESC {
  std::u16string_view OId;   // dotted identifier
  std::u16string_view Desc;  // display name
};

// Ordered by OId in character-code order.
extern const std::span<const TOID_DESC> OidDescriptions;

// The name of the identifier; empty when it is not in the table.
String OIDToName(std::u16string_view oid);
// The identifier of the first row (in table order) carrying the name, ASCII
// case ignored; empty when none does.
String NameToOID(std::u16string_view name);
