// The direct flash engine's entry: programs the SPI part, or only resets the IOP.
#pragma once

#include <cstdio>
#include <span>

#include "report/sha256.h"

// What the run asks of the direct road.
struct DirectRequest {
  bool reset_only = false;  // bring the device up and release it; nothing is flashed
  bool no_reset = false;    // work on the part without holding the IOP in reset first
};

// The image is read again piece by piece while the part is erased and programmed, and a piece is
// used only when its digest is the one the run took when it checked the image, before it asked:
// whatever happens to the file meanwhile, no byte the run did not check reaches the part.
constexpr unsigned long kImagePiece = 0x10000;
// Pieces as far as the largest part of the table reaches.
constexpr unsigned long kImagePieces = 0x800000 / kImagePiece;

struct DirectImage {
  FILE* file = nullptr;
  long length = 0;                          // as checked
  std::span<const Sha256Digest> pieces;     // of each kImagePiece bytes from its start, as checked
};

struct PciLookup;
struct Report;

// Returns 0, 4, 24 or 25; the error has been reported through `report` when it returns. The
// device is found through `pci`, opened afresh. `image` is not used for a reset-only run.
int direct_program(Report& report, PciLookup& pci, const DirectImage& image, const DirectRequest& request);
