// The base framework's tabbed editor forms over the form toolkit: a form whose
// pages hold frames, each frame editing a part of the form's working copy of
// the component (SQL text, parameters, macros, stored-procedure call); the SQL
// editor form is one of them. OK stores the working copy into the component.
#pragma once

#include <vector>

#include "base/YKDataSet.h"
#include "base/YKSQL.h"
#include "ide/YKEditorForms.h"
#include "rtl/RtlDBParams.h"

class TKXTabEditorForm;

// A frame on one of the tab editor's pages.
class TYKFrame : public TFrame {
 public:
  explicit TYKFrame(TComponent* owner) : TFrame(owner) {}
  TKXTabEditorForm* EditorForm() const { return form_; }
  TTabSheet* Page() const { return page_; }
  // From the form's DoInit, and when its page becomes active.
  virtual void Init() {}
  virtual void Activate() {}
  // The control that takes the focus when the frame is activated.
  virtual TWinControl* FocusControl() { return nullptr; }

 protected:
  // The frame's name on the form (numbered when the form has one already).
  void SetBaseName(const String& name) { baseName_ = name; }

 private:
  friend class TKXTabEditorForm;
  String baseName_ = u"Frame";
  TKXTabEditorForm* form_ = nullptr;
  TTabSheet* page_ = nullptr;
};

class TKXTabEditorForm : public TYKEditorForm {
 public:
  explicit TKXTabEditorForm(TComponent* owner);

  TPageControl* PageControl;

  // Puts a new frame of class F on Page (made with the form as owner).
  template <class F>
  F* AddTab(TTabSheet* page) {
    F* frame = new F(this);
    AddTab(frame, page);
    return frame;
  }
  void AddTab(TYKFrame* frame, TTabSheet* page);
  // Shows the frame's page and focuses the frame.
  void ActivateFrame(TYKFrame* frame);
  TYKFrame* ActiveFrame() const;
  const std::vector<TYKFrame*>& Frames() const { return frames_; }
  // The first frame of class F, or nil.
  template <class F>
  F* FindFrame() const {
    for (TYKFrame* f : frames_)
      if (auto* r = dynamic_cast<F*>(f)) return r;
    return nullptr;
  }

  // What the frames edit (nil where the working copy has none).
  virtual TStrings* LocalSQL() { return nullptr; }
  virtual TParams* LocalParams() { return nullptr; }
  virtual TYKMacros* LocalMacros() { return nullptr; }
  virtual TCustomYKConnection* LocalConnection() { return nullptr; }
  virtual TCustomYKDataSet* LocalDataSet() { return nullptr; }

  // True while the form's DoInit runs (the frames' change handlers wait).
  bool InInit() const { return Loading(); }
  // Runs Action; an exception goes to DoError, then on (the application shows
  // it).
  void Guard(const std::function<void()>& action);

 protected:
  TTabSheet* AddSheet(const char16_t* name, const char16_t* caption);
  void DoInit() override;
  // An error of the form's own actions, before it is shown.
  virtual void DoError(const Exception& /*e*/) {}

 private:
  std::vector<TYKFrame*> frames_;
};

// The SQL text of the working copy.
class TYKSQLFrame : public TYKFrame {
 public:
  explicit TYKSQLFrame(TComponent* owner);
  TMemo* meSQL;
  void Init() override;
  TWinControl* FocusControl() override { return meSQL; }
};

// The parameters of the working copy: a list, and the selected one's data
// type, parameter type and value.
class TYKParamsFrame : public TYKFrame {
 public:
  explicit TYKParamsFrame(TComponent* owner);
  TListBox* lbParameter;
  TComboBox* cbDataType;
  TComboBox* cbParamType;
  TEdit* edValue;
  TCheckBox* cbNullValue;

  struct TDataTypeEntry {
    String Name;
    TFieldType FieldType;
    bool Numeric, HasValue, HasSize;
    String DefaultValue;
  };
  // Offers a data type (in the order added), and a parameter type.
  void AddDataType(const String& name, TFieldType fieldType, bool numeric, bool hasValue, bool hasSize,
                   const String& defaultValue);
  void AddParamType(const String& name, TParamType paramType);
  const std::vector<TDataTypeEntry>& DataTypes() const { return dataTypes_; }
  const std::vector<std::pair<String, TParamType>>& ParamTypes() const { return paramTypes_; }

  void Init() override;
  void Activate() override { Init(); }

 private:
  TParam* Selected() const;
  void ShowParam();
  std::vector<TDataTypeEntry> dataTypes_;
  std::vector<std::pair<String, TParamType>> paramTypes_;
  bool showing_ = false;
};

// The macros of the working copy: the selected one's value.
class TYKMacrosFrame : public TYKFrame {
 public:
  explicit TYKMacrosFrame(TComponent* owner);
  TListBox* lbMacros;
  TEdit* edValue;
  void Init() override;
  void Activate() override { Init(); }
};

// A stored procedure's call: the procedure chosen from the server's list, and
// its call text generated into the working copy's SQL.
class TYKSPCallFrame : public TYKFrame {
 public:
  explicit TYKSPCallFrame(TComponent* owner);
  TLabel* lbStoredProcName;
  TComboBox* cbStoredProcNameSP;
  TButton* btGenerate;
  // Whether the procedure names were fetched (cleared to fetch them again).
  bool ListGot() const { return listGot_; }
  void SetListGot(bool v) { listGot_ = v; }

 protected:
  // Whether system procedures are listed too.
  virtual bool ShowAllProc() { return false; }
  // The procedure names of the working copy's connection.
  virtual void GetProcNames(TStrings& /*names*/, bool /*all*/) {}
  // The call text of procedure Name.
  virtual String CreateProcCall(const String& name) { return name; }

 private:
  bool listGot_ = false;
};

// The editor of a command component (SQL, parameters, macros, procedure call),
// with a button that runs the working copy.
class TYKSQLEditorForm : public TKXTabEditorForm {
 public:
  explicit TYKSQLEditorForm(TComponent* owner);
  ~TYKSQLEditorForm() override;

  TTabSheet* shSQL;
  TTabSheet* shParameters;
  TTabSheet* shMacros;
  TTabSheet* shGeneratorSPC;
  TButton* btExecute;

  TCustomYKSQL* LocalSQLComponent() const { return local_.get(); }
  TStrings* LocalSQL() override { return &local_->SQL(); }
  TParams* LocalParams() override { return &local_->Params(); }
  TYKMacros* LocalMacros() override { return &local_->Macros(); }
  TCustomYKConnection* LocalConnection() override { return local_->Connection(); }

 protected:
  // The working copy of the component (its class, its connection).
  virtual std::unique_ptr<TCustomYKSQL> MakeLocalSQL() = 0;
  void DoInit() override;
  void DoSave() override;

 private:
  std::unique_ptr<TCustomYKSQL> local_;
};

// The update statements of the working dataset, one kind at a time.
class TYKUpdateSQLFrame : public TYKFrame {
 public:
  explicit TYKUpdateSQLFrame(TComponent* owner);
  TComboBox* cbStatementType;
  TMemo* meSQL;
  // The kinds offered, in the order of cbStatementType.
  static const std::vector<std::pair<String, TStatementType>>& StatementTypes();
  TStatementType StatementType() const;
  void Init() override;
  void Activate() override { Init(); }
  TWinControl* FocusControl() override { return meSQL; }
};

// Generates the update statements of the working dataset from its query's table.
class TYKSQLGeneratorFrame : public TYKFrame {
 public:
  explicit TYKSQLGeneratorFrame(TComponent* owner);
  TCheckBox* cbInsert;
  TCheckBox* cbUpdate;
  TCheckBox* cbDelete;
  TCheckBox* cbRefresh;
  TButton* btGenerate;
};

// The data-type rules of the working dataset, one line a rule: a rule is added from a
// database type, optional length and scale bounds, a field data type and whether the
// rule's errors are ignored, and the selected one removed.
class TYKDataTypeMapFrame : public TYKFrame {
 public:
  explicit TYKDataTypeMapFrame(TComponent* owner);
  TListBox* lbRules;
  TComboBox* cbDBType;
  TEdit* edLengthMin;
  TEdit* edLengthMax;
  TEdit* edScaleMin;
  TEdit* edScaleMax;
  TComboBox* cbFieldType;
  TCheckBox* cbIgnoreErrors;
  TButton* btAdd;
  TButton* btRemove;
  // Lists the working dataset's fields and their types (it runs the statement with
  // no rows asked for).
  TButton* btDescribe;
  TListBox* lbFields;

  // The frame's options, in order: whether the working dataset's fields may be
  // described (btDescribe shows).
  bool DescribeFields() const { return describeFields_; }
  void SetDescribeFields(bool v);

  // The field data types offered (record-layer codes), in the order of cbFieldType.
  static const std::vector<std::pair<String, int>>& FieldTypes();
  // "Decimal (length 1..10, scale 0) -> Int32, errors ignored".
  static String RuleText(const TKXMapRule& rule);
  void Init() override;
  TWinControl* FocusControl() override { return cbDBType; }

 private:
  void AddRule();
  void RemoveRule();
  void Describe();
  bool describeFields_ = true;
};

// Makes the data-type map frame of a form.
using TYKDataTypeMapFrameClass = TYKDataTypeMapFrame* (*)(TComponent* owner);
TYKDataTypeMapFrame* NewDataTypeMapFrame(TComponent* owner);

// The condition the server applies to the working dataset's rows: the dataset's
// FilterSQL, added to its statement's WHERE clause when it opens.
class TYKConditionsFrame : public TYKFrame {
 public:
  explicit TYKConditionsFrame(TComponent* owner);
  TLabel* lbConditions;
  TMemo* meConditions;
  void Init() override;
  TWinControl* FocusControl() override { return meConditions; }
};

// A tab editor over a working copy of a dataset; OK stores the copy's data-type rules
// and conditions into the component (and what the derived forms add).
class TYKDataSetTabEditorForm : public TKXTabEditorForm {
 public:
  explicit TYKDataSetTabEditorForm(TComponent* owner) : TKXTabEditorForm(owner) {}
  ~TYKDataSetTabEditorForm() override;

  TCustomYKConnection* LocalConnection() override { return local_->Connection(); }
  TCustomYKDataSet* LocalDataSet() override { return local_.get(); }
  virtual TYKDataTypeMapFrameClass GetDataTypeMapFrameClass() { return &NewDataTypeMapFrame; }

 protected:
  // The working copy of the dataset (its class, its connection).
  virtual std::unique_ptr<TCustomYKDataSet> MakeLocalDataSet() = 0;
  void DoInit() override;
  void DoSave() override;
  // The edited dataset.
  TCustomYKDataSet& EditedDataSet() const;

 private:
  std::unique_ptr<TCustomYKDataSet> local_;
};

// The editor of a query: the command tabs, the update statements and their generator,
// the data-type rules and the conditions. The stored procedure's editor has the same pages.
class TYKQueryEditorForm : public TYKDataSetTabEditorForm {
 public:
  explicit TYKQueryEditorForm(TComponent* owner);

  TTabSheet* shSQL;
  TTabSheet* shParameters;
  TTabSheet* shMacros;
  TTabSheet* shGeneratorSPC;
  TTabSheet* shEditSQL;
  TTabSheet* shGenerator;
  TTabSheet* shDataTypeMap;
  TTabSheet* shConditions;

  TStrings* LocalSQL() override { return &LocalDataSet()->SQL(); }
  TParams* LocalParams() override { return &LocalDataSet()->Params(); }
  TYKMacros* LocalMacros() override { return &LocalDataSet()->Macros(); }

 protected:
  void DoSave() override;
};

class TYKStoredProcEditorForm : public TYKQueryEditorForm {
 public:
  explicit TYKStoredProcEditorForm(TComponent* owner) : TYKQueryEditorForm(owner) {
    SetCaption(u"Stored Procedure Editor");
  }
};

// The editor of a table: the data-type rules and the conditions of a working copy.
class TYKTableEditorForm : public TYKDataSetTabEditorForm {
 public:
  explicit TYKTableEditorForm(TComponent* owner);

  TTabSheet* shDataTypeMap;
  TTabSheet* shConditions;
};

// What the data-type map and conditions frames edit, from one dataset to another.
void AssignRulesAndConditions(const TCustomYKDataSet& source, TCustomYKDataSet& dest);

// The editor of an update-SQL component: its statements, and their generator
// working on a copy of the dataset it serves.
class TYKUpdateSQLEditorForm : public TKXTabEditorForm {
 public:
  explicit TYKUpdateSQLEditorForm(TComponent* owner);
  ~TYKUpdateSQLEditorForm() override;

  TTabSheet* shEditSQL;
  TTabSheet* shGenerator;

  TStrings* LocalSQL() override { return &local_->SQL(); }
  TCustomYKConnection* LocalConnection() override { return local_->Connection(); }
  TCustomYKDataSet* LocalDataSet() override { return local_.get(); }

 protected:
  // A new dataset of the provider (its SQL and connection are taken from the served one).
  virtual std::unique_ptr<TCustomYKDataSet> MakeLocalDataSet() = 0;
  void DoInit() override;
  void DoSave() override;

 private:
  std::unique_ptr<TCustomYKDataSet> local_;
};
