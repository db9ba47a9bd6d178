// The SQL Server monitor component: the base monitor with the product's name, the
// names of the SQL Server parameter types, and the server's information messages.
#pragma once

#include "base/YKSQLMonitor.h"
#include "rtl/RtlTypInfo.h"

class TCustomYKConnection;

// Field types beyond the host's list: XML and CLR user-defined type.
enum : int { ftMSXML = 52, ftMSUDT = 53 };

class TMSSQLMonitor : public TCustomYKSQLMonitor {
  RTL_PUBLISHED(TMSSQLMonitor)
 public:
  // An active monitor becomes the current one when there is none yet.
  explicit TMSSQLMonitor(TComponent* owner = nullptr);
  // The current monitor becomes nil when it is this one.
  ~TMSSQLMonitor() override;

  TCustomYKSQLMonitor* GetMonitor() const override { return current_; }
  // This monitor becomes the current one only when there is none.
  void SetMonitor() override;
  // "XML" and "UDT" for the SQL Server field types; the base's name otherwise.
  String GetParamDataType(int fieldType) const override;
  String GetCaption() const override { return u"KVOR"; }

  // The current SQL Server monitor, or nullptr (the class-level monitor accessor).
  static TCustomYKSQLMonitor* CurrentMonitor() { return current_; }
  // A server information message of a connection, to the current monitor.
  static void InfoMessage(TCustomYKConnection* connection, const String& messageText);
  // Shown as "Info Message: <text>: <user>@<server>" while active and tracing messages.
  void InternalInfoMessage(TCustomYKConnection* connection, const String& messageText);

 private:
  // Read and written on the application's thread.
  static TMSSQLMonitor* current_;
};
