// The SQL Server metadata component: a read-only dataset of databases, tables,
// constraints, columns, indexes, index columns, stored procedures or their
// parameters, chosen by ObjectType, with one property per restriction (each a view on
// a line of Restrictions). The connection's metadata object runs the catalog
// procedures; restriction values reach them as string literals.
#pragma once

#include <cstdint>

#include "base/YKMetaData.h"
#include "sqlserver/MSAccess.h"

enum TMSObjectType : uint8_t {
  otDatabases, otTables, otTableConstraints, otColumns, otIndexes, otIndexColumns, otStoredProcs,
  otStoredProcParams,
};

class TMSMetadata : public TYKMetaData {
  RTL_PUBLISHED(TMSMetadata)
 public:
  explicit TMSMetadata(TComponent* owner = nullptr);

  TMSObjectType ObjectType() const { return FObjectType; }
  // Closes the component and sets MetaDataKind to the kind's name; a value outside the
  // enumeration fails an assertion.
  void SetObjectType(TMSObjectType value);

  TCustomMSConnection* Connection() const { return static_cast<TCustomMSConnection*>(TYKMetaData::Connection()); }
  void SetConnection(TCustomMSConnection* connection) { TYKMetaData::SetConnection(connection); }

  // Restrictions: a setter closes the component and writes the line (an empty value
  // removes it); DatabaseName and SchemaName write a table and a procedure line each.
  String DatabaseName() const { return Restriction(u"PROCEDURE_CATALOG"); }
  void SetDatabaseName(const String& v) { SetPair(u"TABLE_CATALOG", u"PROCEDURE_CATALOG", v); }
  String SchemaName() const { return Restriction(u"PROCEDURE_SCHEMA"); }
  void SetSchemaName(const String& v) { SetPair(u"TABLE_SCHEMA", u"PROCEDURE_SCHEMA", v); }
  String TableName() const { return Restriction(u"TABLE_NAME"); }
  void SetTableName(const String& v) { SetRestriction(u"TABLE_NAME", v); }
  String StoredProcName() const { return Restriction(u"PROCEDURE_NAME"); }
  void SetStoredProcName(const String& v) { SetRestriction(u"PROCEDURE_NAME", v); }
  String ColumnName() const { return Restriction(u"COLUMN_NAME"); }
  void SetColumnName(const String& v) { SetRestriction(u"COLUMN_NAME", v); }
  String IndexName() const { return Restriction(u"INDEX_NAME"); }
  void SetIndexName(const String& v) { SetRestriction(u"INDEX_NAME", v); }
  String ConstraintName() const { return Restriction(u"CONSTRAINT_NAME"); }
  void SetConstraintName(const String& v) { SetRestriction(u"CONSTRAINT_NAME", v); }
  String LinkedServer() const { return Restriction(u"LINKED_SERVER"); }
  void SetLinkedServer(const String& v) { SetRestriction(u"LINKED_SERVER", v); }
  String AssemblyName() const { return Restriction(u"ASSEMBLY_NAME"); }
  void SetAssemblyName(const String& v) { SetRestriction(u"ASSEMBLY_NAME", v); }
  // Decimal text; a line that is not an integer reads 0.
  int AssemblyID() const { return IntRestriction(u"ASSEMBLY_ID"); }
  void SetAssemblyID(int v) { SetRestriction(u"ASSEMBLY_ID", IntToStr(v)); }
  int ReferencedAssemblyID() const { return IntRestriction(u"REFERENCED_ASSEMBLY_ID"); }
  void SetReferencedAssemblyID(int v) { SetRestriction(u"REFERENCED_ASSEMBLY_ID", IntToStr(v)); }
  String UDTName() const { return Restriction(u"UDT_NAME"); }
  void SetUDTName(const String& v) { SetRestriction(u"UDT_NAME", v); }
  String SchemaCollectionName() const { return Restriction(u"SCHEMA_COLLECTION_NAME"); }
  void SetSchemaCollectionName(const String& v) { SetRestriction(u"SCHEMA_COLLECTION_NAME", v); }
  String TargetNamespaceURI() const { return Restriction(u"TARGET_NAMESPACE_URI"); }
  void SetTargetNamespaceURI(const String& v) { SetRestriction(u"TARGET_NAMESPACE_URI", v); }
  String StatisticsName() const { return Restriction(u"STATISTICS_NAME"); }
  void SetStatisticsName(const String& v) { SetRestriction(u"STATISTICS_NAME", v); }
  String TableTypeName() const { return Restriction(u"TABLE_TYPE_NAME"); }
  void SetTableTypeName(const String& v) { SetRestriction(u"TABLE_TYPE_NAME", v); }

 private:
  void SetPair(const String& first, const String& second, const String& value);
  int IntRestriction(const String& name) const { return StrToIntDef(Restriction(name), 0); }

  TMSObjectType FObjectType = otDatabases;
};
