// Property ids of the SQL Server provider objects (the numbers under which components push
// settings with SetProp and read them with GetProp; the connection-string keys map to the
// same numbers) and the enumerations whose ordinals those ids carry.
#pragma once

#include <cstdint>

// Connection ids.
enum : int {
  propUsername = 1,
  propPassword = 2,
  propServer = 3,
  propConnectionTimeout = 4,
  propAutoCommit = 5,
  propIsolationLevel = 22,
  propDatabase = 24,
  propPort = 25,
  propMultipleConnections = 46,
  propIPVersion = 80,
  propAuthentication = 1002,
  propQuotedIdentifier = 1016,
  propLanguage = 1017,
  propEncrypt = 1018,
  propNetworkLibrary = 1019,
  propPacketSize = 1020,
  propBCDPrecision = 1021,
  propBCDScale = 1022,
  propApplicationName = 1024,
  propWorkstationID = 1025,
  propAutoTranslate = 1026,
  propProvider = 1028,
  propPersistSecurityInfo = 1030,
  propInitialFileName = 1031,
  propMultipleActiveResultSets = 1032,
  propOldPassword = 1040,
  propMaxDatabaseSize = 1041,
  propFailoverPartner = 1042,
  propTrustServerCertificate = 1045,
  propTempFileDirectory = 1050,
  propTempFileMaxSize = 1051,
  propDefaultLockEscalation = 1052,
  propDefaultLockTimeout = 1053,
  propAutoShrinkThreshold = 1054,
  propMaxBufferSize = 1055,
  propFlushInterval = 1056,
  propTransactionCommitMode = 1057,
  propLockTimeout = 1058,
  propLockEscalation = 1059,
  propInitMode = 1060,
  propWideMemos = 1061,
  propCompactVersion = 1062,
  propSetLockTimeout = 1064,
  propNativeClientVersion = 1065,
  propLocaleIdentifier = 1077,
  propForceCreateDatabase = 1079,
  propApplicationIntent = 1080,
  propMultiSubnetFailover = 1081,
};

// Command ids (TTDS7Command): the query-notification subscription, the client-side result
// set, and the stream and encoding an XML result is written to.
enum : int {
  propNotification = 1034,
  propNotificationMessage = 1035,
  propNotificationService = 1036,
  propNotificationTimeout = 1037,
  propClientResultSet = 1038,
  propOutputStream = 1043,
  propOutputEncoding = 1044,
};

// Record-set ids (TTDS7RecordSet, TTDSTableTypeRecordSet). The TDS record set accepts
// propUniqueRecords, propUpdateQueryRecordSet, propDisableMultipleResults, propTableName,
// propBatchRecordSet and propHideSystemUniqueFields for compatibility only: it keeps none of them
// (propUniqueRecords reads back true, propDisableMultipleResults false, propBatchRecordSet empty).
enum : int {
  propUniqueRecords = 1008,
  propCursorType = 1009,
  propUpdateQueryRecordSet = 1010,
  propWideStrings = 1023,
  propDisableMultipleResults = 1073,
  propTableName = 1074,
  propBatchRecordSet = 1075,
  propTableTypeName = 1076,
  propHideSystemUniqueFields = 1078,
};

// Bulk-load ids (TTDS7Loader).
enum : int {
  propKeepIdentity = 1066,
  propKeepNulls = 1067,
  propRowsPerBatch = 1068,
  propKilobytesPerBatch = 1069,
  propLockTable = 1070,
  propCheckConstraints = 1071,
  propFireTrigger = 1072,
};

enum TMSProvider : uint8_t { prAuto, prSQL, prNativeClient, prCompact, prDirect, prMSOLEDB };
enum TMSAuthentication : uint8_t { auWindows, auServer };
enum TMSInitMode : uint8_t { imReadOnly, imReadWrite, imExclusive, imShareRead };
enum TNativeClientVersion : uint8_t { ncAuto, nc2005, nc2008, nc2012 };
enum TApplicationIntent : uint8_t { aiReadWrite, aiReadOnly };
enum TCompactVersion : uint8_t { cvAuto, cv30, cv35, cv40 };
enum TCompactCommitMode : uint8_t { cmAsynchCommit, cmSynchCommit };
// How a record set's rows come from the server: a plain result, or a server cursor
// of one of three kinds (ctBaseTable: a dynamic one once the record set is updatable).
enum TMSCursorType : uint8_t { ctDefaultResultSet, ctStatic, ctKeyset, ctDynamic, ctBaseTable };

// The value names of the enumerations above that components publish (MSAccessStreaming.cpp).
class TEnumInfo;
const TEnumInfo& TMSProviderInfo();
const TEnumInfo& TMSAuthenticationInfo();
const TEnumInfo& TNativeClientVersionInfo();
const TEnumInfo& TApplicationIntentInfo();
const TEnumInfo& TCompactVersionInfo();
