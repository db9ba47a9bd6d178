/*
 * Carries the bulk-load settings and column attributes between the loader component and the
 * provider's TTDS7Loader. An option setter stores its value and forwards it at once when a
 * provider loader exists; otherwise the value waits in the options until SetInternalLoader pushes
 * the whole set. ReadColumn and WriteColumn translate between TMSColumn and the provider's column
 * record, and their unchecked casts rely on GetColumnClass creating TMSColumn objects.
 * TableFieldsSQL supplies a query that yields field descriptions without rows.
 */
#include "sqlserver/MSLoader.h"

#include "rtl/RtlFiler.h"
#include "sqlserver/Tds7Loader.h"

bool LoaderTypeHasSize(TFieldType type) {
  switch (type) {
    case ftUnknown: case ftString: case ftBytes: case ftVarBytes: case ftBlob: case ftMemo: case ftFixedChar:
    case ftWideString: case ftVariant: case ftWideMemo:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- columns

void TMSColumn::SetFieldType(TFieldType value) {
  // Compared before the base call, which replaces the old type. A column going from ftString with
  // size 50 to ftWideString ends with size 0, so a size has to be set after the type.
  const bool changed = value != FieldType();
  TYKColumn::SetFieldType(value);
  if (changed) FSize = 0;
}

void TMSColumn::SetSize(int value) {
  // A zero or negative value leaves the earlier size in place; it does not clear it.
  if (LoaderTypeHasSize(FieldType()) && value > 0) FSize = value;
}

void TMSColumn::AssignTo(TPersistent* dest) const {
  TYKColumn::AssignTo(dest);
  if (auto* column = dynamic_cast<TMSColumn*>(dest)) {
    column->SetSize(Size());
    column->FPrecision = FPrecision;
    column->FScale = FScale;
    column->FIsWide = FIsWide;
  }
}

// ---------------------------------------------------------------- options

template <class T>
void TMSLoaderOptions::Change(T& field, T value, int prop) {
  // Because an unchanged value stops here, this path cannot bring a newly created provider loader
  // up to date; PushAll does that.
  if (field == value) return;
  field = value;
  if (TKXLoader* loader = Owner() ? Owner()->InternalLoader() : nullptr) loader->SetProp(prop, Variant(value));
}
// The header's inline setters call Change: one instance for each field type they use, so
// that an optimised build, which inlines the implicit ones away, still exports them.
template void TMSLoaderOptions::Change(int32_t&, int32_t, int);
template void TMSLoaderOptions::Change(bool&, bool, int);

void TMSLoaderOptions::PushAll(TKXLoader& loader) const {
  // Every option is sent without comparison, defaults included, so a new provider loader starts
  // from the component's state.
  loader.SetProp(TTDS7Loader::prRowsPerBatch, Variant(FRowsPerBatch));
  loader.SetProp(TTDS7Loader::prKilobytesPerBatch, Variant(FKilobytesPerBatch));
  loader.SetProp(TTDS7Loader::prLockTable, Variant(FLockTable));
  loader.SetProp(TTDS7Loader::prCheckConstraints, Variant(FCheckConstraints));
  loader.SetProp(TTDS7Loader::prKeepIdentity, Variant(FKeepIdentity));
  loader.SetProp(TTDS7Loader::prKeepNulls, Variant(FKeepNulls));
  loader.SetProp(TTDS7Loader::prFireTrigger, Variant(FFireTrigger));
}

void TMSLoaderOptions::AssignTo(TPersistent* dest) const {
  TYKLoaderOptions::AssignTo(dest);
  auto* o = dynamic_cast<TMSLoaderOptions*>(dest);
  if (!o) return;
  // Going through the setters, not the fields, lets the destination's own provider loader receive
  // each value that differs.
  o->SetRowsPerBatch(FRowsPerBatch);
  o->SetKilobytesPerBatch(FKilobytesPerBatch);
  o->SetLockTable(FLockTable);
  o->SetCheckConstraints(FCheckConstraints);
  o->SetKeepIdentity(FKeepIdentity);
  o->SetKeepNulls(FKeepNulls);
  o->SetFireTrigger(FFireTrigger);
}

// ---------------------------------------------------------------- loader

TMSLoader::TMSLoader(TComponent* owner) : TYKLoader(owner) { InitOptions(); }

TLoaderFactory TMSLoader::GetInternalLoaderClass() const { return MakeProviderObject<TTDS7Loader, TKXLoader>; }

void TMSLoader::SetInternalLoader(std::unique_ptr<TKXLoader> loader) {
  TYKLoader::SetInternalLoader(std::move(loader));
  // The parameter has been moved from by now, so the accessor is read instead. It is null when the
  // loader was cleared, and then there is nothing to push.
  if (InternalLoader()) Options().PushAll(*InternalLoader());
}

void TMSLoader::SetOnPutData(TMSPutDataEvent event) {
  FOnPutData = std::move(event);
  // The wrapper is installed only for a non-empty handler, since calling an empty std::function
  // throws. It captures this and reads FOnPutData when the event fires.
  if (FOnPutData)
    TYKLoader::OnPutData = [this](TYKLoader*) { FOnPutData(this); };
  else
    TYKLoader::OnPutData = nullptr;
}

void TMSLoader::SetOnGetColumnData(TMSGetColumnDataEvent event) {
  FOnGetColumnData = std::move(event);
  if (FOnGetColumnData)
    TYKLoader::OnGetColumnData = [this](TYKLoader*, TYKColumn* column, int row, Variant& value, bool& eof) {
      // The value and the end flag are passed on by reference, so what the handler writes reaches
      // the base loader.
      FOnGetColumnData(this, static_cast<TMSColumn*>(column), row, value, eof);
    };
  else
    TYKLoader::OnGetColumnData = nullptr;
}

void TMSLoader::ReadColumn(TYKColumn& column, const TKXLoaderColumn& source) {
  TYKLoader::ReadColumn(column, source);
  auto& c = static_cast<TMSColumn&>(column);
  // SetSize checks the column's field type, so it must follow the base step; a size reported for
  // an ftInteger column is dropped.
  c.SetSize(source.Size);
  c.SetPrecision(source.Precision);
  c.SetScale(source.Scale);
  // A provider column of another class has no wide flag, and the column then keeps the one it has.
  if (const auto* ms = dynamic_cast<const TMSLoaderColumn*>(&source)) c.SetIsWide(ms->IsWide);
}

void TMSLoader::WriteColumn(const TYKColumn& column, TKXLoaderColumn& dest) {
  const auto& c = static_cast<const TMSColumn&>(column);
  dest.Size = c.Size();
  dest.Precision = c.Precision();
  dest.Scale = c.Scale();
  if (auto* ms = dynamic_cast<TMSLoaderColumn*>(&dest)) ms->IsWide = c.IsWide();
  TYKLoader::WriteColumn(column, dest);
}

String TMSLoader::TableFieldsSQL() const {
  TSQLObjectName name;
  MSSQLInfo.SplitObjectName(Trim(TableName()), name);
  if (name.Name.empty()) DatabaseError(u"Table name is not defined", this);
  const TKXConnection* c = TYKLoader::Connection()->IConnection();
  // The parts are unquoted first so that GenerateTableName decides on quoting from the bare names.
  // The current database is read from the provider connection, which must therefore exist.
  return u"select top 0 * from " + TSqlRecordSet::GenerateTableName(MSSQLInfo.UnQuote(name.Catalog),
                                                                     MSSQLInfo.UnQuote(name.Schema),
                                                                     MSSQLInfo.UnQuote(name.Name), c->CurrentDatabase());
}

void TMSLoader::DefineProperties(TFiler& filer) {
  TYKLoader::DefineProperties(filer);
  filer.DefineProperty(u"KeepIdentity", [this](TReader& r) { Options().SetKeepIdentity(r.ReadBoolean()); }, nullptr,
                       false);
  filer.DefineProperty(u"KeepNulls", [this](TReader& r) { Options().SetKeepNulls(r.ReadBoolean()); }, nullptr, false);
}

RTL_DEFINE_CLASS(TMSLoader, TComponent, [](TComponent* owner) { return new TMSLoader(owner); },
                 ComponentProp(u"Connection", &Self::Connection, &Self::SetConnection),
                 StrProp(u"TableName", &Self::TableName, &Self::SetTableName))
