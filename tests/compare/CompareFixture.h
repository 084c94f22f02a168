#pragma once
// Recordings made in code for the comparison tests, a comparison object that
// opens its protected operations, and small file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compare/ecERVM_Compare.h"
#include "foundation/ecError.h"
#include "host/ecEvent.h"
#include "host/ecRecordingSource.h"
#include "host/ecRunData.h"

namespace comparetest {

// nChan channels of nSamp samples at dRate Hz; channel c at sample k holds f(c, k).
inline std::unique_ptr<ecContinuous<float>> MakeRun(int nSamp, double dRate, int nChan,
                                                    const std::function<float(int, int)>& f,
                                                    ecEventList events = ecEventList(),
                                                    const std::string& sPath = "memory") {
  std::vector<std::vector<float>> data(static_cast<std::size_t>(nChan),
                                       std::vector<float>(static_cast<std::size_t>(nSamp)));
  std::vector<std::string> labels;
  for (int c = 0; c < nChan; ++c) {
    labels.push_back("E" + std::to_string(c + 1));
    for (int k = 0; k < nSamp; ++k)
      data[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)] = f(c, k);
  }
  auto src = std::make_unique<ecMemorySource>(std::move(data), std::move(labels), 1.0 / dRate,
                                              std::move(events), sPath);
  return std::make_unique<ecContinuous<float>>(std::move(src));
}

inline ecEvent PointEvent(const std::string& sName, int iSamp) {
  ecEvent e(sName, iSamp, iSamp);
  e.SetType(ecEvent::kTypeUsable);
  return e;
}

// The message of the ecError that f throws; fails the test if none.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const ecError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no ecError thrown";
  return "";
}

struct TestCompare : ecERVM_Compare {
  using ecERVM_Compare::CorrelateSlices;
  using ecERVM_Compare::GetRandomSliceIndex;
  using ecERVM_Compare::Log;
};

inline std::string Slurp(const std::string& sPath) {
  std::ifstream is(sPath, std::ios::binary);
  std::stringstream ss;
  ss << is.rdbuf();
  return ss.str();
}

inline void Spit(const std::string& sPath, const std::string& s) {
  std::ofstream os(sPath, std::ios::binary | std::ios::trunc);
  os << s;
}

// A fresh folder per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::temp_directory_path() /
          ("ervm_cmp_" + std::string(info->test_suite_name()) + "_" + info->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Path(const std::string& s) const { return (dir / s).string(); }
  std::filesystem::path dir;
};

}  // namespace comparetest
