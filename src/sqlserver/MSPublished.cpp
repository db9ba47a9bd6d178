// The published faces of the components that carry no form-file extras of their own:
// what the class registry, the designers and the Object Inspector see of them.
#include "sqlserver/MSChangeNotification.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSDump.h"
#include "sqlserver/MSMetadata.h"
#include "sqlserver/MSSQL.h"
#include "sqlserver/MSSQLMonitor.h"
#include "sqlserver/MSScript.h"
#include "sqlserver/MSServiceBroker.h"
#include "sqlserver/MSTableData.h"
#include "sqlserver/MSTransaction.h"

// Each entry names the registered base class, a factory that passes on the owner, and the
// properties reachable by name. TMSTableData is registered under TDataSet and TMSEncryption under
// TPersistent; the other classes use TComponent. TMSEncryption has nullptr in place of a factory,
// so the registry has no means of creating one from its name. A property's text name is
// independent of its accessors: "TableNames" is read through GetTableNames, so renaming a method
// leaves the published name alone. Self stands for the class being defined, which lets the
// Connection lines look alike while binding to different methods.
RTL_DEFINE_CLASS(TMSSQL, TComponent, [](TComponent* owner) { return new TMSSQL(owner); },
                 ComponentProp(u"Connection", &Self::Connection, &Self::SetConnection))
RTL_DEFINE_CLASS(TMSScript, TComponent, [](TComponent* owner) { return new TMSScript(owner); },
                 ComponentProp(u"Connection", &Self::Connection, &Self::SetConnection))
RTL_DEFINE_CLASS(TMSDump, TComponent, [](TComponent* owner) { return new TMSDump(owner); },
                 ComponentProp(u"Connection", &Self::Connection, &Self::SetConnection),
                 StrProp(u"TableNames", &Self::GetTableNames, &Self::SetTableNames))
RTL_DEFINE_CLASS(TMSServiceBroker, TComponent, [](TComponent* owner) { return new TMSServiceBroker(owner); },
                 ComponentProp(u"Connection", &Self::Connection, &Self::SetConnection),
                 StrProp(u"Service", &Self::Service, &Self::SetService))
RTL_DEFINE_CLASS(TMSMetadata, TComponent, [](TComponent* owner) { return new TMSMetadata(owner); },
                 ComponentProp(u"Connection", &Self::Connection, &Self::SetConnection),
                 StrProp(u"DatabaseName", &Self::DatabaseName, &Self::SetDatabaseName))
RTL_DEFINE_CLASS(TMSSQLMonitor, TComponent, [](TComponent* owner) { return new TMSSQLMonitor(owner); })
RTL_DEFINE_CLASS(TMSChangeNotification, TComponent, [](TComponent* owner) { return new TMSChangeNotification(owner); })
RTL_DEFINE_CLASS(TMSTransaction, TComponent, [](TComponent* owner) { return new TMSTransaction(owner); })
RTL_DEFINE_CLASS(TMSTableData, TDataSet, [](TComponent* owner) { return new TMSTableData(owner); },
                 ComponentProp(u"Connection", &Self::Connection, &Self::SetConnection),
                 StrProp(u"TableTypeName", &Self::TableTypeName, &Self::SetTableTypeName))
RTL_DEFINE_CLASS(TMSEncryptor, TComponent, [](TComponent* owner) { return new TMSEncryptor(owner); })
RTL_DEFINE_CLASS(TMSEncryption, TPersistent, nullptr,
                 ComponentProp(u"Encryptor", &Self::Encryptor, &Self::SetEncryptor))
