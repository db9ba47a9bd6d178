// What the wizard's suites share: whole files read and written, and an open project.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "migwizard/CompReplacer.h"

namespace migtest {

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline std::string ReadBytes(const String& path) { return ReadBytes(StringToUtf8(path)); }
inline void WriteBytes(const String& path, const std::string& bytes) {
  std::ofstream out(StringToUtf8(path), std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The IDE's open project as the wizard sees it.
class TTestProject : public TProjectModules {
 public:
  String FileName;
  std::vector<String> Units;
  String ProjectFileName() const override { return FileName; }
  int UnitCount() const override { return static_cast<int>(Units.size()); }
  String UnitName(int index) const override { return Units[static_cast<size_t>(index)]; }
};

}  // namespace migtest
