// Record-layer data-type codes and parameter directions of the base data-access
// framework's core layer. Stands in for the framework's data-type constants.
#pragma once

// Record-layer data-type codes.
enum KXDataType : int {
  dtUnknown = 0, dtString = 1, dtExtString = 2, dtWideString = 3, dtExtWideString = 4, dtFixedChar = 5,
  dtFixedWideChar = 6, dtInt8 = 7, dtInt16 = 8, dtInt32 = 9, dtInt64 = 10, dtUInt8 = 11, dtUInt16 = 12,
  dtUInt32 = 13, dtUInt64 = 14, dtSingle = 15, dtFloat = 16, dtExtended = 17, dtCurrency = 18, dtBCD = 19,
  dtFMTBCD = 20, dtDate = 21, dtTime = 22, dtDateTime = 23, dtSQLTimeStamp = 24, dtSQLTimeStampOffset = 25,
  dtBoolean = 26, dtBytes = 27, dtVarBytes = 28, dtExtVarBytes = 29, dtBlob = 30, dtMemo = 31, dtWideMemo = 32,
  dtVariant = 33, dtTable = 37, dtGuid = 38, dtXML = 40,
};

// Parameter directions.
enum TParamDirection : int { pdUnknown = 0, pdInput = 1, pdOutput = 2, pdInputOutput = 3, pdResult = 4 };
