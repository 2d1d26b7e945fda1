// Timing of the subnet scans and of the lookups by pairing code or identity;
// tests shorten it.
#pragma once

#include <chrono>

namespace quorvale::discovery {

struct ScanTiming {
  // Least spacing of two accepted forced scan triggers.
  std::chrono::milliseconds forcedSpacing{20000};
  // Rescans after a forced scan while the table holds no live device, each
  // delay counted from the end of the previous step.
  std::chrono::milliseconds rescanDelays[3] = {std::chrono::milliseconds(5000),
                                               std::chrono::milliseconds(15000),
                                               std::chrono::milliseconds(45000)};
  // Whole-request limit of one host's request (both scans).
  std::chrono::milliseconds hostLimit{300};
  int forcedConcurrency = 50;
  int softConcurrency = 20;
  int codeScanConcurrency = 20;

  // Lookup by pairing code.
  std::chrono::milliseconds codeCacheAge{60000};
  std::chrono::milliseconds codeLimit{10000};
  std::chrono::milliseconds codePoll{50};
  std::chrono::milliseconds codeAnnounce{300};
  std::chrono::milliseconds codeInitialSpacing{100};
  std::chrono::milliseconds codeProgress{2000};

  // Lookup by identity.
  std::chrono::milliseconds idCacheAge{60000};
  std::chrono::milliseconds idAnnounce{200};
  std::chrono::milliseconds idLimit{10000};
};

}  // namespace quorvale::discovery
