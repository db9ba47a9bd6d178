// Static tables of the SQL Server provider: the TDS 7 type table, code pages by SQL
// sort id and by Windows locale id, language codes, the well-known RPC procedures, the
// variant-to-TDS type map, the value sizes of the scaled time types, the PRELOGIN client
// versions, the cursor-procedure status texts and the transaction-manager request names.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "rtl/RtlString.h"
#include "tds/TdsConsts.h"

// The engine's table with BINARYTYPE at 8000 bytes and the TDS 7.0-7.4 types added.
const TTDSTypeTable& Tds7TypeTable();

// TDS 7 type bytes beyond the classic ones.
enum : uint8_t {
  TDS7_SSVARIANTTYPE = 0x62,
  TDS7_NTEXTTYPE = 0x63,
  TDS7_BIGVARBINTYPE = 0xA5,
  TDS7_BIGVARCHRTYPE = 0xA7,
  TDS7_BIGBINARYTYPE = 0xAD,
  TDS7_BIGCHARTYPE = 0xAF,
  TDS7_NVARCHARTYPE = 0xE7,
  TDS7_NCHARTYPE = 0xEF,
  TDS7_UDTTYPE = 0xF0,
  TDS7_XMLTYPE = 0xF1,
  TDS7_TABLETYPE = 0xF3,
};

// Code page of a SQL sort order (collation sort id), 0 where none is defined.
extern const std::array<uint16_t, 256> Tds7SortIdCodePages;
// Default ANSI code page of a Windows locale id (low 16 bits); 0 for Unicode-only
// and unknown locales.
uint16_t Tds7LcidCodePage(uint32_t lcid);

// (language code, locale id) in the provider's order: 0x400 + the primary language.
const std::vector<std::pair<String, int>>& Tds7LanguageLcids();
// The locale id of a POSIX locale name ("de_DE.UTF-8", "zh_TW"): Chinese by its
// territory (zh_CN and zh_SG 2052, zh_HK 3076, zh_MO 5124, zh_TW and plain zh 1028),
// any other language by its whole code ("kok_IN" 1111); 1033 when empty or unknown.
int Tds7LcidOfLocaleName(const String& name);

// Well-known RPC procedure names, index = procedure id - 1.
extern const std::array<String, 15> Tds7RpcProcNames;
// TDS type a variant of type 0..258 is sent as inside a sql_variant, 0 for none.
extern const std::array<uint8_t, 259> Tds7VariantTypeMap;

// Value sizes of the scaled time types by scale 0..7.
inline constexpr std::array<int64_t, 8> Tds7TimeLengths = {3, 3, 3, 4, 4, 5, 5, 5};
inline constexpr std::array<int64_t, 8> Tds7DateTime2Lengths = {6, 6, 6, 7, 7, 8, 8, 8};
inline constexpr std::array<int64_t, 8> Tds7DateTimeOffsetLengths = {8, 8, 8, 9, 9, 10, 10, 10};

// PRELOGIN client version words: below TDS 7.2 and from 7.2 on.
inline constexpr uint32_t Tds7PreLoginVersion71 = 0x08000155;
inline constexpr uint32_t Tds7PreLoginVersion72 = 0x09000000;

// Texts by cursor-procedure return status 0..16.
extern const std::array<String, 17> Tds7CursorStatusTexts;
// Transaction-manager request names by request type 0..9.
extern const std::array<String, 10> Tds7TMRequestNames;

extern const String SWindowsAuthenticationNotSupported;
