/*
 * Answers connection settings by property id, copies them from one connection to another and makes
 * the connection's own transaction on demand. SetProp passes most values through the virtual
 * setters, whereas GetProp reads the stored fields.
 */
#include "base/KXConnection.h"

void TKXConnection::ExecuteSQL(const String& /*sql*/) {
  throw Exception(u"The connection cannot execute statements");
}

// User, password, server and isolation level go through virtual setters, so a provider's override
// runs here too. An unknown id changes nothing.
bool TKXConnection::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case prUsername: SetUsername(value.AsString()); return true;
    case prPassword: SetPassword(value.AsString()); return true;
    case prServer: SetServer(value.AsString()); return true;
    case prAutoCommit: autoCommit_ = value.AsBoolean(); return true;
    case prIsolationLevel: SetIsolationLevel(value.AsInteger()); return true;
    default: return false;
  }
}

bool TKXConnection::GetProp(int prop, Variant& value) const {
  switch (prop) {
    case prUsername: value = username_; return true;
    case prPassword: value = password_; return true;
    case prServer: value = server_; return true;
    case prAutoCommit: value = autoCommit_; return true;
    case prIsolationLevel: value = isolationLevel_; return true;
    default: return false;
  }
}

void TKXConnection::AssignBase(const TKXConnection& source) {
  username_ = source.username_;
  password_ = source.password_;
  server_ = source.server_;
  autoCommit_ = source.autoCommit_;
  isolationLevel_ = source.isolationLevel_;
  // Read through the virtual CurrentDatabase, so an overriding provider passes on the name it
  // reports rather than the stored field.
  SetCurrentDatabase(source.CurrentDatabase());
  enableBCD_ = source.enableBCD_;
  enableFMTBCD_ = source.enableFMTBCD_;
  uuidWithBraces_ = source.uuidWithBraces_;
  disconnectedMode_ = source.disconnectedMode_;
}

TKXTransaction& TKXConnection::InternalTransaction() {
  if (!internalTransaction_) {
    // The base CreateTransaction returns nullptr and fails the assertion below, so a provider must
    // override it before this is called.
    internalTransaction_ = CreateTransaction();
    RTL_ASSERT(internalTransaction_ != nullptr, u"KXConnection");
    internalTransaction_->AddConnection(this);
  }
  return *internalTransaction_;
}
