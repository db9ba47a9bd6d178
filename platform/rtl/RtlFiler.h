// Reading and writing components through form streams: TFiler with
// DefineProperties, TReader and TWriter, collections, and the table of event
// handlers an application registers so that the handlers a form file names
// can be found. Components are read from and written to the generic form tree
// of RtlFormStream.h, so either format serves. Stands in for the streaming
// classes of the host's classes unit.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>

#include "rtl/RtlFormStream.h"
#include "rtl/RtlTypInfo.h"

class TReader;
class TWriter;

// Event handlers by name (case-insensitive); each is an std::function of the
// event's own type held in std::any.
class TMethodTable {
 public:
  void Add(const String& name, std::any handler) { handlers_[UpperCase(name)] = {name, std::move(handler)}; }
  const TEventHandler* Find(std::u16string_view name) const;

 private:
  std::map<String, TEventHandler> handlers_;
};

class TFiler {
 public:
  using TReaderProc = std::function<void(TReader&)>;
  using TWriterProc = std::function<void(TWriter&)>;
  using TStreamProc = std::function<void(TStream&)>;
  virtual ~TFiler() = default;
  // A property the published ones do not cover. A reader calls Read when the
  // stream holds the property; a writer calls Write when HasData.
  virtual void DefineProperty(const String& name, const TReaderProc& read, const TWriterProc& write, bool hasData) = 0;
  virtual void DefineBinaryProperty(const String& name, const TStreamProc& read, const TStreamProc& write,
                                    bool hasData) = 0;
  TComponent* Root() const { return root_; }

 protected:
  TComponent* root_ = nullptr;
};

class TReader : public TFiler {
 public:
  // Methods: the application's event handlers (may be nil: a form naming a
  // handler then raises EReadError).
  explicit TReader(const TMethodTable* methods = nullptr) : methods_(methods) {}

  // Reads Object's properties and children into Root (created beforehand, its
  // class matching the object's) and its owned components: each child is
  // created from the class registry with Root as owner unless Root already owns
  // one of that name. Component references are resolved once all are read;
  // then every component read has Loaded called, Root first. When the read
  // fails, the components it created are freed and the others left unloaded.
  void ReadRootComponent(const TFormObject& object, TComponent* root);
  // The properties of one object (no children, no Loaded): collections' items.
  void ReadProperties(const std::vector<TFormProperty>& props, TPersistent* instance);

  // For DefineProperties readers: the value being read.
  String ReadString();
  int64_t ReadInteger();
  bool ReadBoolean();
  String ReadIdent();
  double ReadFloat();
  const TFormValue& ReadValue();

  void DefineProperty(const String& name, const TReaderProc& read, const TWriterProc& write, bool hasData) override;
  void DefineBinaryProperty(const String& name, const TStreamProc& read, const TStreamProc& write,
                            bool hasData) override;

 private:
  struct TFixup {
    TObject* instance;
    const TPropInfo* prop;
    String name;
  };
  void ReadProperty(const TFormProperty& p, TPersistent* instance, const String& path);
  void SetValue(const TPropInfo& prop, const TFormValue& v, TObject* instance);
  void ReadChild(const TFormObject& object, std::vector<TComponent*>& read, int depth);
  [[noreturn]] void Invalid(const TPropInfo& prop) const;

  const TMethodTable* methods_;
  const TFormValue* value_ = nullptr;  // the value DefineProperties readers take
  String defining_;                    // the name being looked for among the defined ones
  bool defined_ = false;
  std::vector<TFixup> fixups_;
  std::vector<TComponent*> created_;  // by this read: freed when it fails
};

class TWriter : public TFiler {
 public:
  // Root and the components it owns as one object tree.
  std::unique_ptr<TFormObject> WriteRootComponent(TComponent* root);
  // The stored properties of Instance, its sub-objects' under "Name.".
  void WriteProperties(const TPersistent* instance, std::vector<TFormProperty>& out, const std::string& prefix = "");

  // For DefineProperties writers: the value of the property being defined.
  void WriteString(const String& v) { Put(TFormValue::Text(v)); }
  void WriteInteger(int64_t v) { Put(TFormValue::Integer(v)); }
  void WriteBoolean(bool v) { Put(TFormValue::Boolean(v)); }
  void WriteIdent(const String& v);
  void WriteFloat(double v) { Put(TFormValue::FloatValue(v)); }
  void WriteValue(const TFormValue& v) { Put(v); }

  void DefineProperty(const String& name, const TReaderProc& read, const TWriterProc& write, bool hasData) override;
  void DefineBinaryProperty(const String& name, const TStreamProc& read, const TStreamProc& write,
                            bool hasData) override;

 private:
  void Put(const TFormValue& v);
  std::vector<TFormProperty>* out_ = nullptr;
  std::string prefix_;
  std::optional<TFormValue> value_;
};

class TCollection;

class TCollectionItem : public TPersistent {
  RTL_PUBLISHED(TCollectionItem)
 public:
  TCollectionItem() = default;
  TCollection* Collection() const { return collection_; }
  int Index() const;
  virtual String DisplayName() const { return ClassName(); }

 private:
  friend class TCollection;
  TCollection* collection_ = nullptr;
};

// Items of one class, owned by the collection.
class TCollection : public TPersistent {
  RTL_PUBLISHED(TCollection)
 public:
  explicit TCollection(const TClassInfo& itemClass, TPersistent* owner = nullptr);
  ~TCollection() override;
  TCollectionItem* Add();
  int Count() const { return static_cast<int>(items_.size()); }
  TCollectionItem* Items(int index) const;
  void Delete(int index);
  void Clear();
  const TClassInfo& ItemClass() const { return itemClass_; }
  TPersistent* Owner() const { return owner_; }
  void Assign(const TPersistent* source) override;

 private:
  const TClassInfo& itemClass_;
  TPersistent* owner_;
  std::vector<std::unique_ptr<TCollectionItem>> items_;
};

// A component read from or written to form bytes (text or binary), through the
// class registry and Methods.
void ReadComponentFromForm(std::string_view bytes, TComponent* root, const TMethodTable* methods = nullptr);
std::string WriteComponentToText(TComponent* root);
std::string WriteComponentToBinary(TComponent* root);

// Lossless CP1252: every byte maps to one character and back (the five bytes
// CP1252 leaves undefined map to the control characters of their value).
String Cp1252ToString(std::string_view bytes);
// False when a character has no CP1252 byte.
bool StringToCp1252(std::u16string_view s, std::string& out);
