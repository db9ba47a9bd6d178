// Free Pascal's form converter as an oracle for the form tests: built once from
// fpc/FormBinToText.pas into a private folder (nothing when fpc is not installed), and
// the comparison of two form trees read from texts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "rtl/RtlFormStream.h"

namespace fpc_oracle {

inline std::string ReadFileBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace fpc_oracle

// The Free Pascal converter, built once into a private folder.
class TFpcOracle {
  using path = std::filesystem::path;
 public:
  static TFpcOracle& Get() {
    static TFpcOracle oracle;
    return oracle;
  }
  bool Ready() const { return !exe_.empty(); }
  std::string Convert(const path& input) const {
    path out = dir_ / "out.txt";
    std::string cmd = "'" + exe_.string() + "' '" + input.string() + "' '" + out.string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return fpc_oracle::ReadFileBytes(out);
  }
  // The text Free Pascal makes of a binary form held in memory; empty on failure.
  std::string ConvertBytes(const std::string& binary) const {
    path in = dir_ / "in.dfm";
    {
      std::ofstream f(in, std::ios::binary);
      f << binary;
    }
    std::string text = Convert(in);
    std::error_code ec;
    std::filesystem::remove(in, ec);
    return text;
  }
  ~TFpcOracle() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  TFpcOracle() {
    if (std::system("command -v fpc >/dev/null 2>&1") != 0) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "rtlfpcXXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    path src = path(KVOR_SOURCE_DIR) / "tests/platform/rtl/fpc/FormBinToText.pas";
    std::string cmd = "fpc -O1 -FE'" + dir_.string() + "' '" + src.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0 && std::filesystem::exists(dir_ / "FormBinToText")) exe_ = dir_ / "FormBinToText";
  }
  path dir_, exe_;
};

// Values read from two texts: equal, floats to the digits a text keeps.
inline void ExpectSameValue(const TFormValue& a, const TFormValue& b, const std::string& where) {
  if (a.Type == vaExtended && b.Type == vaExtended) {
    long double x = a.ExtendedValue(), y = b.ExtendedValue();
    EXPECT_LE(std::fabs(x - y), std::fabs(x) * 1e-15L) << where;
    return;
  }
  ASSERT_EQ(a.Type, b.Type) << where;
  if (a.Type == vaList) {
    ASSERT_EQ(a.List.size(), b.List.size()) << where;
    for (size_t i = 0; i < a.List.size(); ++i) ExpectSameValue(a.List[i], b.List[i], where);
  } else if (a.Type == vaCollection) {
    ASSERT_EQ(a.Items.size(), b.Items.size()) << where;
    for (size_t i = 0; i < a.Items.size(); ++i) {
      ASSERT_EQ(a.Items[i].Properties.size(), b.Items[i].Properties.size()) << where;
      for (size_t j = 0; j < a.Items[i].Properties.size(); ++j) {
        EXPECT_EQ(a.Items[i].Properties[j].Name, b.Items[i].Properties[j].Name) << where;
        ExpectSameValue(a.Items[i].Properties[j].Value, b.Items[i].Properties[j].Value, where);
      }
    }
  } else {
    EXPECT_TRUE(a == b) << where;
  }
}

inline void ExpectSameObject(const TFormObject& a, const TFormObject& b) {
  std::string where = a.Name + ": " + a.ClassName;
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.ClassName, b.ClassName);
  EXPECT_EQ(a.Flags, b.Flags) << where;
  ASSERT_EQ(a.Properties.size(), b.Properties.size()) << where;
  for (size_t i = 0; i < a.Properties.size(); ++i) {
    EXPECT_EQ(a.Properties[i].Name, b.Properties[i].Name) << where;
    ExpectSameValue(a.Properties[i].Value, b.Properties[i].Value, where + "." + a.Properties[i].Name);
  }
  ASSERT_EQ(a.Children.size(), b.Children.size()) << where;
  for (size_t i = 0; i < a.Children.size(); ++i) ExpectSameObject(*a.Children[i], *b.Children[i]);
}

// Free Pascal reads the binary form as the same objects and values as our text.
inline void ExpectFpcReadsSame(const TFpcOracle& fpc, const std::string& binary, const std::string& text) {
  const std::string theirs = fpc.ConvertBytes(binary);
  ASSERT_FALSE(theirs.empty());
  TFormFile ours = ReadTextForm(text), fromFpc = ReadTextForm(theirs);
  ExpectSameObject(*ours.Root, *fromFpc.Root);
}
