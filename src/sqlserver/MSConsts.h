// Message texts of the SQL Server provider connection.
#pragma once

#include "rtl/RtlString.h"

extern const String SWrongDatabaseName;            // "Changing database name to default value is not allowed"
extern const String SOnlyDirectModeSupported;      // "Only Direct mode is supported"
extern const String SCheckConnection;
// OpenDatasets: "Unallowable cursor type. Supported only ctDefaultResultSet.", and the
// refusal of the batch the TDS record set cannot split among datasets.
extern const String SUnallowableCursorType;
extern const String SOpenDatasetsNotSupported;              // "/* Check connection */"
extern const String SAzureNotSupportMetaDataKind;  // "SQL Azure does not support this metadata kind"
// A database change on Azure SQL Database logs in again, which would drop the transaction.
extern const String SAzureChangeDatabaseInTransaction;
