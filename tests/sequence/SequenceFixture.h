#pragma once
// Small parameter records, sequences and scratch folders for the sequence
// generator's tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/params/Par_Vtx_S3Gen.h"
#include "sequence/ecVtx_S3Gen.h"

namespace seqtest {

inline Par_Vtx_SOADist Constant(const std::string& sName, float f) {
  Par_Vtx_SOADist d;
  d.sName = sName;
  d.sType = "constant";
  d.fConstant = f;
  return d;
}

inline Par_Vtx_EventType Type(const std::string& sName, const std::string& sDist,
                              const std::string& sTrial = "") {
  Par_Vtx_EventType t;
  t.sName = sName;
  t.sSOADist = sDist;
  t.sTrial = sTrial;
  return t;
}

// A chain over the given types whose every transition is drawn from the same
// cumulative column, and whose first type is drawn from vInitialCum.
inline Par_Vtx_S3Gen Chain(std::vector<Par_Vtx_EventType> vTypes,
                           std::vector<Par_Vtx_SOADist> vDists, std::vector<float> vInitialCum,
                           std::vector<float> vColumnCum) {
  Par_Vtx_S3Gen p;
  p.vEventType = std::move(vTypes);
  p.vSOADist = std::move(vDists);
  p.pfInitialCum = std::move(vInitialCum);
  const std::size_t n = p.vEventType.size();
  p.p2fTransitionCum.assign(n, std::vector<float>(n, 0.0f));
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t c = 0; c < n; ++c) p.p2fTransitionCum[j][c] = vColumnCum.at(j);
  return p;
}

// Two types "A" (constant fSOA_A) and "B" (constant fSOA_B), each equally
// likely at every step.
inline Par_Vtx_S3Gen TwoTypes(float fSOA_A = 1.0f, float fSOA_B = 0.5f) {
  return Chain({Type("A", "dA", "tA"), Type("B", "dB", "tB")},
               {Constant("dA", fSOA_A), Constant("dB", fSOA_B)}, {0.5f, 1.0f}, {0.5f, 1.0f});
}

// The first seed whose generator satisfies the predicate on a freshly
// seeded ecRandom.
inline int FindSeed(const std::function<bool(ecRandom&)>& pred) {
  for (int seed = 0; seed < 100000; ++seed) {
    ecRandom r;
    r.Initialize(static_cast<std::uint32_t>(seed));
    if (pred(r)) return seed;
  }
  ADD_FAILURE() << "no seed found";
  return 0;
}

// A fresh, empty folder for one test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string sLeaf = "ervm_sequence_" + std::to_string(::getpid()) + "_" +
                        info->test_suite_name() + "_" + info->name();
    for (char& c : sLeaf)  // parameterised test names hold slashes
      if (c == '/') c = '_';
    m_path = std::filesystem::temp_directory_path() / sLeaf;
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  std::string operator/(const std::string& sLeaf) const { return (m_path / sLeaf).string(); }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

inline std::string ReadAll(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

inline void WriteAll(const std::string& sPath, const std::string& sText) {
  std::ofstream out(sPath, std::ios::binary);
  out << sText;
}

inline bool StartsWith(const std::string& s, const std::string& sPrefix) {
  return s.rfind(sPrefix, 0) == 0;
}
inline bool Contains(const std::string& s, const std::string& sPart) {
  return s.find(sPart) != std::string::npos;
}

// Runs f and returns the message of the ecError it throws ("" when none).
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const ecError& e) {
    return e.what();
  }
  return "";
}

}  // namespace seqtest
