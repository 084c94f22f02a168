#pragma once
// The drawing of figures lives in a module of its own, ervm_figures.so,
// opened the first time a figure is drawn or its fonts are loaded ahead
// (FigureModule.cpp): PLplot, cairo and the thirty libraries they bring cost
// every start of the program some milliseconds of mapping and relocation,
// most of them for commands that draw nothing. The module and the program are
// built together from the same sources, so the table below passes C++ types
// as they are; failures come back as the ecError the drawing throws.
#include <string>

#include "Plot.h"

struct FigureApi {
  int nVersion;
  // The drawings of Plot.h, each with the threads it may use (> 0).
  void (*pButterfly)(const LatencyFigureData& data, const ButterflyOptions& options,
                     const std::string& sFile, const FigureStyle& style, int nThreads);
  void (*pSurface)(const SurfaceFigureData& data, const std::string& sFile,
                   const FigureStyle& style, int nThreads);
  void (*pConvergence)(const ConvergenceFigureData& data, const std::string& sFile,
                       const FigureStyle& style, int nThreads);
  // Loads the font configuration and PLplot's cairo driver; never throws.
  void (*pPreload)();
};

// Changed whenever the table or a type it passes changes.
constexpr int kFigureApiVersion = 1;

// The module's one exported symbol.
extern "C" const FigureApi* ervm_figure_api();
