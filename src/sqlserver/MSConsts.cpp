/*
 * Defines the message texts as namespace-scope objects, so static initialisers in other units
 * should not rely on them being built yet.
 */
#include "sqlserver/MSConsts.h"

const String SWrongDatabaseName = u"Changing database name to default value is not allowed";
const String SOnlyDirectModeSupported = u"Only Direct mode is supported";
// Unlike its neighbours this is a SQL comment, not a message.
const String SCheckConnection = u"/* Check connection */";
const String SUnallowableCursorType = u"Unallowable cursor type. Supported only ctDefaultResultSet.";
const String SOpenDatasetsNotSupported =
    u"OpenDatasets is not supported: the provider cannot open a batch's results in several datasets";
const String SAzureNotSupportMetaDataKind = u"SQL Azure does not support this metadata kind";
const String SAzureChangeDatabaseInTransaction =
    u"Cannot change the database of an Azure SQL Database connection while a transaction is active";
