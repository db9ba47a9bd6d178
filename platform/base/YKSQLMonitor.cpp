/*
 * Filters each report by Active and, for traces, TraceFlags, then hands it to OnSQL if Options
 * holds moCustom.
 */
#include "base/YKSQLMonitor.h"

void TCustomYKSQLMonitor::SetActive(bool value) {
  if (value == active_) return;
  active_ = value;
  // Switching off leaves the class's current monitor as it is.
  if (active_) SetMonitor();
}

String TCustomYKSQLMonitor::GetParamDataType(int fieldType) const { return u"type " + IntToStr(fieldType); }

void TCustomYKSQLMonitor::Trace(TYKTraceFlag flag, const String& text, TObject* sender) {
  if (active_ && Traces(flag)) Output(flag, text, sender);
}

void TCustomYKSQLMonitor::CustomMessage(TObject* sender, const String& text) {
  // TraceFlags is not consulted: messages pass even with tfMessage cleared.
  if (active_) Output(tfMessage, text, sender);
}

void TCustomYKSQLMonitor::Output(TYKTraceFlag flag, const String& text, TObject* sender) {
  if ((options_ & SetOf(moCustom)) && OnSQL) OnSQL(sender, text, flag);
}

void MonitorTrace(TSQLMonitorClass monitorClass, TYKTraceFlag flag, const String& text, TObject* sender) {
  if (!monitorClass) return;
  // Asked anew for each trace, so a changed current monitor counts at once.
  if (TCustomYKSQLMonitor* m = monitorClass()) m->Trace(flag, text, sender);
}
