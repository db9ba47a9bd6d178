/*
 * Keeps one process-wide current monitor, the first active one made, and routes server information
 * messages to it. A message is shown only while that monitor is active and traces tfMessage;
 * without a current monitor it is dropped.
 */
#include "sqlserver/MSSQLMonitor.h"

#include "base/YKAccess.h"

TMSSQLMonitor* TMSSQLMonitor::current_ = nullptr;

TMSSQLMonitor::TMSSQLMonitor(TComponent* owner) : TCustomYKSQLMonitor(owner) {
  if (Active()) SetMonitor();
}

// The slot then stays empty until some monitor calls SetMonitor.
TMSSQLMonitor::~TMSSQLMonitor() {
  if (current_ == this) current_ = nullptr;
}

void TMSSQLMonitor::SetMonitor() {
  if (!current_) current_ = this;
}

String TMSSQLMonitor::GetParamDataType(int fieldType) const {
  if (fieldType == ftMSXML) return u"XML";
  if (fieldType == ftMSUDT) return u"UDT";
  return TCustomYKSQLMonitor::GetParamDataType(fieldType);
}

void TMSSQLMonitor::InfoMessage(TCustomYKConnection* connection, const String& messageText) {
  if (current_) current_->InternalInfoMessage(connection, messageText);
}

void TMSSQLMonitor::InternalInfoMessage(TCustomYKConnection* connection, const String& messageText) {
  if (!Active() || !Traces(tfMessage)) return;
  CustomMessage(connection, u"Info Message: " + messageText + u": " + connection->Username() + u"@" +
                                connection->Server());
}
