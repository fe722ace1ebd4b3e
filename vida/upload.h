// The firmware upload over the management channel.
#pragma once

#include <cstdio>

#include "report/sha256.h"

struct VidaChannel;

// The image as the run checked it before it asked: its length and the digest of its bytes.
struct ImageCheck {
  long length = 0;
  Sha256Digest digest{};
};

// Flashes the open image over the open channel; 0 or an error code. The upload is committed only
// when the bytes sent are the ones `checked` describes; otherwise it ends with 15 and the
// processor keeps its firmware.
int flash_firmware(VidaChannel& channel, FILE* image, const ImageCheck& checked);
