/*
 * Sends objects with published properties through the form writer and reader, as text and as
 * binary, and compares what comes back. TSample carries the properties, with TPen as a nested
 * object and TPoint2 as collection items; Fill gives them values and ExpectSame compares two
 * samples. TRegistered keeps TSample in the class registry during a test, because the reader
 * creates child components by class name. Further tests cover bad forms, access to properties by
 * name and the Windows-1252 conversion.
 */
#include "rtl/RtlFiler.h"

#include <gtest/gtest.h>

namespace {

enum TShape { shCircle, shSquare, shTriangle };
// The names stand in the order of the enum, because a value is used as the index of its name:
// ValueName(2) is shTriangle. The static local gives one object that outlives the property tables'
// use of it in the tests.
const TEnumInfo& ShapeInfo() {
  static const TEnumInfo info(u"TShape", {u"shCircle", u"shSquare", u"shTriangle"});
  return info;
}
enum TStyle { fsBold, fsItalic, fsUnderline };
// In a set, each value stands for the bit 1 << value: fsItalic alone is 2, fsBold with fsUnderline
// is 5.
const TEnumInfo& StyleInfo() {
  static const TEnumInfo info(u"TFontStyle", {u"fsBold", u"fsItalic", u"fsUnderline"});
  return info;
}

// A plain persistent object inside TSample. A form reaches its properties by a path such as
// Pen.Width.
class TPen : public TPersistent {
  RTL_PUBLISHED(TPen)
 public:
  int Width() const { return width_; }
  void SetWidth(int v) { width_ = v; }
  String Color() const { return color_; }
  void SetColor(const String& v) { color_ = v; }

 private:
  // Must agree with the default 1 given to IntProp below. A value equal to the default is left out
  // of the form, so a newly made pen has to hold it already.
  int width_ = 1;
  String color_;
};
RTL_DEFINE_CLASS(TPen, TPersistent, [] { return new TPen; }, IntProp(u"Width", &TPen::Width, &TPen::SetWidth, 1),
                 StrProp(u"Color", &TPen::Color, &TPen::SetColor))

class TPoint2 : public TCollectionItem {
  RTL_PUBLISHED(TPoint2)
 public:
  int X() const { return x_; }
  void SetX(int v) { x_ = v; }
  String Label() const { return label_; }
  void SetLabel(const String& v) { label_ = v; }

 private:
  int x_ = 0;
  String label_;
};
// The collection is given only the class info of its items, so this function is how it can make a
// new TPoint2.
RTL_DEFINE_CLASS(TPoint2, TCollectionItem, [] { return new TPoint2; }, IntProp(u"X", &TPoint2::X, &TPoint2::SetX, 0),
                 StrProp(u"Label", &TPoint2::Label, &TPoint2::SetLabel))

// A component with a property of every kind, a defined value property, a
// defined binary property and a log of Loaded.
class TSample : public TComponent {
  RTL_PUBLISHED(TSample)
 public:
  // points_ receives the item class, which decides what Add creates, and this sample as its owner.
  explicit TSample(TComponent* owner) : TComponent(owner), points_(TPoint2::StaticClassInfo(), this) {}
  int Count() const { return count_; }
  void SetCount(int v) { count_ = v; }
  int64_t Big() const { return big_; }
  void SetBig(int64_t v) { big_ = v; }
  bool Active() const { return active_; }
  void SetActive(bool v) { active_ = v; }
  TShape Shape() const { return shape_; }
  void SetShape(TShape v) { shape_ = v; }
  // A bit mask, not a list of values; StyleInfo supplies the names of the bits.
  int64_t Style() const { return style_; }
  void SetStyle(int64_t v) { style_ = v; }
  double Ratio() const { return ratio_; }
  void SetRatio(double v) { ratio_ = v; }
  String Caption() const { return caption_; }
  void SetCaption(const String& v) { caption_ = v; }
  // Pen and Points have no setter: the reader fills the existing objects in place through these
  // pointers. The members are mutable so that the getters can be const, which ExpectSame needs for
  // its const samples.
  TPen* Pen() const { return &pen_; }
  TCollection* Points() const { return &points_; }
  TSample* Peer() const { return peer_; }
  void SetPeer(TSample* v) { peer_ = v; }
  std::function<void(TObject*)> OnChange;

  String legacy;  // a property of old form files, read and never written
  TBytes blob;
  std::vector<String>* log = nullptr;
  String peerAtLoaded = u"-";

 protected:
  // OldCaption has a reader but no writer, so an old form still loads and the property is gone at
  // the next save. Blob travels as raw bytes and is written only when it is not empty.
  void DefineProperties(TFiler& filer) override {
    TComponent::DefineProperties(filer);
    filer.DefineProperty(u"OldCaption", [this](TReader& r) { legacy = r.ReadString(); }, nullptr, false);
    filer.DefineBinaryProperty(
        u"Blob",
        [this](TStream& s) {
          // The stream holds nothing but the blob, so its size is the length. The vector must be
          // resized first, because ReadBuffer writes straight into its memory.
          blob.resize(static_cast<size_t>(s.Size()));
          s.ReadBuffer(blob.data(), s.Size());
        },
        [this](TStream& s) { s.WriteBuffer(blob.data(), static_cast<int64_t>(blob.size())); }, !blob.empty());
  }
  // Records the peer's name at this very moment to show whether references are already resolved.
  // The initial dash tells a Loaded that never ran from one that found no peer, which leaves an
  // empty string.
  void Loaded() override {
    TComponent::Loaded();
    peerAtLoaded = peer_ ? peer_->Name() : String();
    if (log) log->push_back(Name() + u" loaded");
  }

 private:
  int count_ = 0;
  int64_t big_ = 0;
  bool active_ = false;
  TShape shape_ = shCircle;
  int64_t style_ = 0;
  double ratio_ = 0;
  String caption_;
  mutable TPen pen_;
  mutable TCollection points_;
  TSample* peer_ = nullptr;
};
// Components are made with an owner, so this function takes one, unlike those of TPen and TPoint2.
// The order of the entries is the order of the list; a new entry also changes the count expected
// in the TTypInfo test.
RTL_DEFINE_CLASS(TSample, TComponent, [](TComponent* owner) { return new TSample(owner); },
                 IntProp(u"Count", &TSample::Count, &TSample::SetCount, 0),
                 IntProp(u"Big", &TSample::Big, &TSample::SetBig, 0), BoolProp(u"Active", &TSample::Active, &TSample::SetActive),
                 EnumProp(u"Shape", ShapeInfo(), &TSample::Shape, &TSample::SetShape, shCircle),
                 SetProp(u"Style", StyleInfo(), &TSample::Style, &TSample::SetStyle),
                 FloatProp(u"Ratio", &TSample::Ratio, &TSample::SetRatio),
                 StrProp(u"Caption", &TSample::Caption, &TSample::SetCaption), ObjectProp(u"Pen", &TSample::Pen),
                 ObjectProp(u"Points", &TSample::Points), ComponentProp(u"Peer", &TSample::Peer, &TSample::SetPeer),
                 EventProp(u"OnChange", &TSample::OnChange))

struct TRegistered {
  // Registration is bound to a scope, so the class is taken out again even when a failed ASSERT
  // leaves the test early.
  TRegistered() { RegisterClass(TSample::StaticClassInfo()); }
  ~TRegistered() { UnRegisterClass(TSample::StaticClassInfo()); }
};

// Gives the root's properties values other than their defaults, since defaults are not written and
// would match without being streamed. The table must hold SampleChange, because the result of Find
// is dereferenced.
void Fill(TSample& s, const TMethodTable& methods) {
  s.SetName(u"Root");
  // -70000 does not fit 16 bits and the 1 << 40 below does not fit 32, so a reader or writer that
  // narrows integers is caught.
  s.SetCount(-70000);
  s.SetBig(int64_t(1) << 40);
  s.SetActive(true);
  s.SetShape(shTriangle);
  // Bits 0 and 2 give the mask 5; fsItalic between them must stay off.
  s.SetStyle(1 << fsBold | 1 << fsUnderline);
  s.SetRatio(0.1);
  // Mixes quotes, a line break, a long run of letters, characters of Windows-1252 and one outside
  // it, so that quoting, splitting and encoding are all exercised.
  s.SetCaption(u"caf\u00e9 \u20ac 'quoted'\r\nline " + String(80, u'x') + u" \u0416");
  s.Pen()->SetWidth(3);
  s.Pen()->SetColor(u"clRed");
  auto* p = static_cast<TPoint2*>(s.Points()->Add());
  p->SetX(5);
  p->SetLabel(u"first");
  // An item left at its defaults: it has no properties to write, yet it must still be counted
  // after reading.
  s.Points()->Add();
  s.blob = {0, 1, 2, 0xFF};
  auto* child = new TSample(&s);
  child->SetName(u"Child");
  child->SetPeer(&s);
  // The root's Peer names a component that follows later in the form, so the reader can resolve it
  // only after the child has been made.
  s.SetPeer(child);
  // Set through the property info and a table entry instead of a plain assignment, so that the
  // event keeps a method name the writer can put into the form.
  GetPropInfo(&s, u"OnChange").SetMethod(&s, *methods.Find(u"SampleChange"));
}

// Peer is not compared here, because the pointers of the two samples lead into different trees;
// the test checks them itself. Of child components only the number is compared.
void ExpectSame(const TSample& a, const TSample& b) {
  EXPECT_EQ(a.Name(), b.Name());
  EXPECT_EQ(a.Count(), b.Count());
  EXPECT_EQ(a.Big(), b.Big());
  EXPECT_EQ(a.Active(), b.Active());
  EXPECT_EQ(a.Shape(), b.Shape());
  EXPECT_EQ(a.Style(), b.Style());
  EXPECT_DOUBLE_EQ(a.Ratio(), b.Ratio());
  EXPECT_EQ(a.Caption(), b.Caption());
  EXPECT_EQ(a.Pen()->Width(), b.Pen()->Width());
  EXPECT_EQ(a.Pen()->Color(), b.Pen()->Color());
  // ASSERT leaves the function when the counts differ, before the loop asks for an item that one
  // side does not have.
  ASSERT_EQ(a.Points()->Count(), b.Points()->Count());
  for (int i = 0; i < a.Points()->Count(); ++i) {
    auto* x = static_cast<TPoint2*>(a.Points()->Items(i));
    auto* y = static_cast<TPoint2*>(b.Points()->Items(i));
    EXPECT_EQ(x->X(), y->X());
    EXPECT_EQ(x->Label(), y->Label());
  }
  EXPECT_EQ(a.blob, b.blob);
  EXPECT_EQ(a.ComponentCount(), b.ComponentCount());
  EXPECT_EQ(a.MethodName(u"OnChange"), b.MethodName(u"OnChange"));
}

// A component of every property kind goes to text and binary form streams and
// comes back equal; references are resolved before Loaded, which runs once per
// component after all properties.
TEST(TFiler, EveryPropertyKindRoundTrips) {
  TRegistered registered;
  int changes = 0;
  TMethodTable methods;
  methods.Add(u"SampleChange", std::function<void(TObject*)>([&](TObject*) { ++changes; }));
  TSample source(nullptr);
  Fill(source, methods);
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    std::string bytes = binary ? WriteComponentToBinary(&source) : WriteComponentToText(&source);
    EXPECT_EQ(IsBinaryForm(bytes), binary);
    std::vector<String> log;
    TSample target(nullptr);
    target.log = &log;
    ReadComponentFromForm(bytes, &target, &methods);
    ExpectSame(source, target);
    // Looked up in lower case although the name is Child, so this also depends on names matching
    // without regard to case.
    auto* child = static_cast<TSample*>(target.FindComponent(u"child"));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Peer(), &target);
    EXPECT_EQ(target.Peer(), child);
    EXPECT_EQ(target.peerAtLoaded, u"Child");
    // The child was made by the reader and has no log, so the root's entry is the only one.
    EXPECT_EQ(log, std::vector<String>{u"Root loaded"});
    EXPECT_FALSE(target.ComponentState() & (csReading | csLoading));
    ASSERT_TRUE(target.OnChange);
    // Calls the handler that was bound by name. One call in each of the two passes makes changes 2
    // at the end.
    target.OnChange(&target);
    // Written again, the same bytes.
    EXPECT_EQ(binary ? WriteComponentToBinary(&target) : WriteComponentToText(&target), bytes);
  }
  EXPECT_EQ(changes, 2);
  // Defaults are not written; the text shows the host's layout.
  TSample plain(nullptr);
  plain.SetName(u"P");
  plain.SetCaption(u"x");
  EXPECT_EQ(WriteComponentToText(&plain), "object P: TSample\n  Caption = 'x'\nend\n");
}

TEST(TFiler, ReadingOldAndBadForms) {
  TRegistered registered;
  TMethodTable methods;
  TSample s(nullptr);
  // OldCaption goes to the reader set up in DefineProperties, Pen.Width is followed into the
  // nested pen, and [fsItalic] becomes the mask 2.
  ReadComponentFromForm("object S: TSample\n  OldCaption = 'legacy'\n  Pen.Width = 7\n  Style = [fsItalic]\nend\n", &s);
  EXPECT_EQ(s.legacy, u"legacy");
  EXPECT_EQ(s.Pen()->Width(), 7);
  EXPECT_EQ(s.Style(), 1 << fsItalic);
  struct TCase {
    const char* form;
    const char16_t* message;
  } cases[] = {
      {"object S: TSample\n  Colour = 1\nend\n", u"Error reading S.Colour: Property Colour does not exist"},
      {"object S: TSample\n  Shape = shHexagon\nend\n", u"Invalid property value for Shape"},
      {"object S: TSample\n  Count = 'x'\nend\n", u"Invalid property value"},
      {"object S: TSample\n  OnChange = Nowhere\nend\n", u"Event handler Nowhere for OnChange not found"},
      {"object S: TSample\n  Peer = Ghost\nend\n", u"component Ghost for Peer not found"},
      {"object S: TSample\n  object C: TUnknownThing\n  end\nend\n", u"Class TUnknownThing not found"},
      {"object S: TSample\n  Nope.Width = 1\nend\n", u"Property Nope does not exist"},
      {"object S: TSample\n  object C: TSample\n    Peer = S\n    Shape = 5\n  end\nend\n", u"Invalid property value"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.form);
    // A new target for each form, so that what one failed read leaves behind cannot influence the
    // next.
    TSample t(nullptr);
    try {
      ReadComponentFromForm(c.form, &t, &methods);
      // Records a failure without leaving the loop, so the remaining forms are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const EReadError& e) {
      EXPECT_NE(e.Message().find(c.message), String::npos) << StringToUtf8(e.Message());
    }
    // Nothing half-read stays: what the read made is gone, the root is not loading.
    EXPECT_FALSE(t.ComponentState() & (csReading | csLoading));
    // In the last case C has already been created when Shape = 5 fails, so a count of 0 shows that
    // it was freed again.
    EXPECT_EQ(t.ComponentCount(), 0);
  }
}

TEST(TTypInfo, PropertiesByNameAndRegistry) {
  TRegistered registered;
  // Class names match without regard to case. For an unknown one GetClass returns nullptr, while
  // FindClass raises.
  EXPECT_EQ(&FindClass(u"tsample"), &TSample::StaticClassInfo());
  EXPECT_EQ(GetClass(u"TNoSuch"), nullptr);
  EXPECT_THROW(FindClass(u"TNoSuch"), EClassNotFound);
  TSample s(nullptr);
  SetEnumProp(&s, u"shape", u"shSquare");
  EXPECT_EQ(s.Shape(), shSquare);
  EXPECT_EQ(GetEnumProp(&s, u"Shape"), u"shSquare");
  // The set is read with a space after the comma and given back without one.
  SetSetProp(&s, u"Style", u"[fsBold, fsUnderline]");
  EXPECT_EQ(GetSetProp(&s, u"Style"), u"[fsBold,fsUnderline]");
  SetStrProp(&s, u"Caption", u"c");
  EXPECT_EQ(GetStrProp(&s, u"CAPTION"), u"c");
  SetOrdProp(&s, u"Active", 1);
  EXPECT_TRUE(s.Active());
  // The last shape has the ordinal 2, so 9 is refused instead of being stored as an unnamed value.
  EXPECT_THROW(SetOrdProp(&s, u"Shape", 9), EPropertyError);
  EXPECT_THROW(GetStrProp(&s, u"Count"), EPropertyError);
  EXPECT_THROW(GetPropInfo(&s, u"Missing"), EPropertyError);
  const TPropInfo& shape = GetPropInfo(&s, u"Shape");
  EXPECT_EQ(shape.Kind, tkEnumeration);
  EXPECT_EQ(shape.Enum->ValueName(2), u"shTriangle");
  EXPECT_EQ(*shape.Default, shCircle);
  std::vector<String> names;
  for (const TPropInfo* p : TSample::StaticClassInfo().Properties()) names.push_back(p->Name);
  // Eleven is the number of entries in the TSample definition, so adding a property there means
  // changing it here.
  EXPECT_EQ(names.size(), 11u);
  EXPECT_TRUE(TSample::StaticClassInfo().InheritsFrom(&TComponent::StaticClassInfo()));
}

TEST(TCp1252, EveryByteRoundTrips) {
  std::string all;
  // Byte 0 is included; std::string keeps its own length, so the zero does not end the text.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  String s = Cp1252ToString(all);
  // In Windows-1252 byte 0x80 is the euro sign. 0x81 has no character there and becomes the
  // control code of the same number, which lets the way back restore it.
  EXPECT_EQ(s[0x80], u'\u20AC');
  EXPECT_EQ(s[0x81], u'\u0081');
  std::string back;
  ASSERT_TRUE(StringToCp1252(s, back));
  EXPECT_EQ(back, all);
  // This Cyrillic letter is not in the code page, so the function returns false.
  EXPECT_FALSE(StringToCp1252(u"\u0416", back));
}

}  // namespace
