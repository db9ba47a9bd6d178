#include "sqlserver/MSConsts.h"

const String SWrongDatabaseName = u"Changing database name to default value is not allowed";
const String SOnlyDirectModeSupported = u"Only Direct mode is supported";
const String SCheckConnection = u"/* Check connection */";
const String SAzureNotSupportMetaDataKind = u"SQL Azure does not support this metadata kind";
const String SAzureChangeDatabaseInTransaction =
    u"Cannot change the database of an Azure SQL Database connection while a transaction is active";
