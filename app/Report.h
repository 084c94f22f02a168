#pragma once
// Figures and report.html of a finished estimation, written into its output
// folder next to the results: a butterfly plot of every first-order kernel
// (the estimate and, after the test, its reconstruction), the surface of one
// channel of every second-order kernel as an image over separation and
// latency, the convergence history of the kernels, and a page that shows the
// summary and every figure. The page is self-contained: inline style, no
// scripts, images linked by relative names.
//
// Significant latencies are marked only where p-values per latency sample
// are given. The randomization test corrects p-values per coefficient of a
// kernel's data-driven latency basis; those are summarized in the report's
// table, and the reconstruction shows the waveform they support.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Plot.h"
#include "host/ecRunData.h"
#include "model/ecERVM.h"

struct ReportKernel {
  std::string sName;
  int nOrder = 1;
  int nStage = 1;
  int nOccasions = 0;
  std::vector<double> vdConvergence;  // relative change where it was measured
  // The iteration of each value of vdConvergence (1-based); empty: 1, 2, ...
  std::vector<int> vnIteration;
  int nIterations = 0;    // iterations of the kernel's stage; 0: not known
  double dCriterion = 0;  // convergence criterion; 0: none
  // First order: the average files of the estimate and of the
  // reconstruction (empty when there is none).
  std::string sEstimateFile;
  std::string sReconFile;
  std::string sMissingNote;  // why a figure is not there
  // Corrected p-value per latency sample of the estimate; empty: no marks.
  std::vector<double> vdPLatency;
  // Second order: the surface of one channel (bSurface), what it shows.
  bool bSurface = false;
  SurfaceFigureData surface;
  std::string sSurfaceNote;
  // The test: corrected p-values of the coefficients (terms x channels x
  // latency basis vectors); bTested false when the kernel was not tested.
  bool bTested = false;
  std::vector<double> vdPCoefficient;
};

struct ReportInput {
  std::string sOutDir;     // the results folder
  std::string sName;       // the output name, first part of the figure file names
  nlohmann::json summary;  // what summary.json holds
  std::string sUnit;       // unit of the kernels' values; empty: not known
  double dAlpha = 0.05;    // level of significance for marks and counts
  std::vector<ReportKernel> vKernels;
  FigureStyle style{FigureFormat::kPng, 1000, 620};
};

// Runs the figure jobs, several at once where the system can fork: PLplot
// keeps one drawing state per process, so the figures are drawn in child
// processes rather than threads. Jobs marked in vbFirst (the long ones) are
// started before the others. The first failure (in job order) is reported
// once every job has ended; a failed figure removes its own file. Returns
// once every job has ended and told how: the processes of figures written
// are reaped later, without a thread of their own (WaitForFigureProcesses()
// waits for them).
void DrawFigures(const std::vector<std::function<void()>>& vJobs, const std::vector<bool>& vbFirst);
void WaitForFigureProcesses();

// The figure files and "report.html" of in.sOutDir; returns the names of the
// files written (relative to the folder). Throws ecError when a figure or the
// page cannot be written; files written until then are left for the caller's
// clean-up.
std::vector<std::string> WriteReport(const ReportInput& in);

// What the report shows of a model after estimation (and, when bTested, the
// randomization test and the reconstruction): kernels, their average files in
// the output folder, convergence, the corrected p-values of the test, the
// surface of the second-order kernels' channel of greatest amplitude, and
// the values' unit from the recording channels.
ReportInput ReportInputFromModel(ecERVM<float>& model, const ecContinuous<float>& run,
                                 const std::string& sOutDir, const std::string& sName, bool bTested,
                                 const nlohmann::json& summary);

// The iteration of every convergence value of the kernels (list order, with
// their stages and criteria). In each iteration a stage measures its kernels
// in list order until one has not converged; those after it are averaged but
// not measured. So the stage's first kernel has a value for every iteration
// and a later one exactly where all before it were below their criteria.
// Histories that do not fit that pattern give empty lists for their stage.
std::vector<std::vector<int>> ConvergenceIterations(
    const std::vector<int>& vnStage, const std::vector<std::vector<double>>& vvdChange,
    const std::vector<double>& vdCriterion);

// Text for HTML: '&', '<', '>', '"' and '\'' as entities, bytes that are not
// UTF-8 or are control characters as '?'.
std::string HtmlText(const std::string& s);
// A file name as a relative URL: every byte outside A-Z a-z 0-9 - . _ ~
// percent-encoded, so no name can become a scheme, a query or a path.
std::string RelativeUrl(const std::string& sFileName);
