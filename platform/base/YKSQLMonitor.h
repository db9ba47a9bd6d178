// The SQL monitor of the base data-access framework's component layer: a component
// that receives what the connections do (statements, connects, transactions, errors,
// messages) and hands it to its OnSQL event. Stands in for the framework's monitor
// unit, with what the SQL Server monitor overrides and what the connections call. The
// framework's external monitor tools and dialogs do not exist here: the options that
// name them are kept and do nothing.
#pragma once

#include <cstdint>
#include <functional>

#include "rtl/RtlComponent.h"

// What a monitor may be told of, as members of TraceFlags.
enum TYKTraceFlag : int {
  tfPrepare, tfExecute, tfFetch, tfError, tfStatement, tfConnect, tfTransaction, tfBlob, tfService,
  tfMessage, tfParams, tfDestroy, tfPool,
};
// Where a monitor sends what it is told, as members of Options: a dialog, an external
// monitor tool, the debugger (none of them here), and the OnSQL event.
enum TYKMonitorOption : int { moDialog, moExternal, moDebugger, moCustom };

using TYKTraceFlags = uint32_t;
using TYKMonitorOptions = uint32_t;
constexpr uint32_t SetOf(int member) { return 1u << member; }

class TCustomYKSQLMonitor;
// The class-level part of a monitor class: its current monitor (nullptr for none).
using TSQLMonitorClass = TCustomYKSQLMonitor* (*)();

class TCustomYKSQLMonitor : public TComponent {
 public:
  using TSQLEvent = std::function<void(TObject* sender, const String& text, TYKTraceFlag flag)>;

  explicit TCustomYKSQLMonitor(TComponent* owner = nullptr) : TComponent(owner) {}

  bool Active() const { return active_; }
  // Switching on makes this monitor its class's current one where there is none yet.
  void SetActive(bool value);
  TYKMonitorOptions Options() const { return options_; }
  void SetOptions(TYKMonitorOptions v) { options_ = v; }
  // Settings of the external tracing tool; kept, not used here.
  uint32_t TracivoOptions() const { return tracivoOptions_; }
  void SetTracivoOptions(uint32_t v) { tracivoOptions_ = v; }
  TYKTraceFlags TraceFlags() const { return traceFlags_; }
  void SetTraceFlags(TYKTraceFlags v) { traceFlags_ = v; }
  bool Traces(TYKTraceFlag flag) const { return (traceFlags_ & SetOf(flag)) != 0; }
  TSQLEvent OnSQL;

  // The current monitor of this monitor's class, and making this one current.
  virtual TCustomYKSQLMonitor* GetMonitor() const = 0;
  virtual void SetMonitor() = 0;
  // The name of a parameter's field type in the monitor's output.
  virtual String GetParamDataType(int fieldType) const;
  // The product the monitor watches, for the monitor's captions.
  virtual String GetCaption() const = 0;

  // What sender did, when the monitor is active and traces flag.
  void Trace(TYKTraceFlag flag, const String& text, TObject* sender);
  // A message of the application or the server, shown when the monitor is active.
  void CustomMessage(TObject* sender, const String& text);

 private:
  void Output(TYKTraceFlag flag, const String& text, TObject* sender);

  bool active_ = true;
  TYKMonitorOptions options_ = SetOf(moDialog) | SetOf(moExternal) | SetOf(moDebugger) | SetOf(moCustom);
  uint32_t tracivoOptions_ = 0;
  TYKTraceFlags traceFlags_ = SetOf(tfPrepare) | SetOf(tfExecute) | SetOf(tfError) | SetOf(tfConnect) |
                              SetOf(tfTransaction) | SetOf(tfMessage) | SetOf(tfParams);
};

// Trace through the current monitor of a class, when the class has one.
void MonitorTrace(TSQLMonitorClass monitorClass, TYKTraceFlag flag, const String& text, TObject* sender);
