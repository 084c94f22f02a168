#pragma once
// PNG files of figures' images, compressed on several threads.
//
// The image is in cairo's RGB24 layout (one native-endian 32-bit word per
// pixel, 0x00RRGGBB, nStride bytes per row) and is written as 8-bit RGB.
// Every row is filtered by its left neighbour (PNG's Sub filter); the
// filtered rows are compressed in strips of a fixed number of rows, each
// strip on its own with the 32 KiB before it as its dictionary, and the
// strips joined into one zlib stream (one IDAT chunk per strip). Strips are
// cut by the image alone, so the file is the same for any number of threads.
#include <string>

// Writes the image to sFile on up to nThreads threads (at least one).
// Returns an empty string, or what went wrong (the file may then be partly
// written; the caller removes it).
std::string WritePngRgb24(const char* sFile, const unsigned char* pData, int nStride, int nWidth,
                          int nHeight, int nThreads);
