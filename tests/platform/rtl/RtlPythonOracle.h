// Runs a python3 script at test time and returns its output lines split at '|':
// the independent oracle of the value-type tests.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

inline std::vector<std::vector<std::string>> RunPythonTable(const std::string& script) {
  char path[] = "/tmp/rtl_oracle_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << script;
  std::vector<std::vector<std::string>> rows;
  FILE* p = popen(("python3 " + std::string(path)).c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  EXPECT_EQ(p ? pclose(p) : -1, 0) << "python3 failed";
  unlink(path);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cols;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, '|');) cols.push_back(f);
    rows.push_back(cols);
  }
  EXPECT_FALSE(rows.empty()) << "the oracle printed nothing";
  return rows;
}
