#pragma once
// The discovery settings: the capture interval and every host and process threshold, one line
// each. This table is the one place where such a setting is spelled. Expanded from it, in its
// order (the settings record's order): the configuration file's fields and defaults, the settings
// record's fields, the working value in each settings snapshot, the load at start, the
// webserver's push, the settings form (what it reads and what it writes back) and the
// registration record. A new threshold is one line here plus the code that uses its value.
//
// X(key, member, kind, ifEmpty, decimals, fromForm, configDefault)
//   key            its key in the settings record and in the configuration file
//   member         its working value in settings::Settings
//   kind           Real (double), Int (int64_t), Switch (bool) or Text (std::string)
//   ifEmpty        the working value at start when the record's text is empty
//   decimals       digits after the point when the settings form writes a Real back
//   fromForm       whether the settings form sets it (otherwise the form writes back the current
//                  value)
//   configDefault  what registration records when the configuration file leaves it empty
#include <cstdint>
#include <string>

namespace ardentis::setting_kind {
using Real = double;
using Int = std::int64_t;
using Switch = bool;
using Text = std::string;
}  // namespace ardentis::setting_kind

// A threshold no value reaches: the memory, swap and I/O process thresholds are off by default.
#define ARDENTIS_NEVER "999999999999999.00"

// The automatic switches (the two I/O ones too) are registered as "true": an empty switch means
// "automatic" when the agent starts, but a settings push reads it as an invalid boolean, and the
// webserver pushes back what was registered. "true" keeps the meaning and is valid for both.
// clang-format off
#define ARDENTIS_DISCOVERY_SETTINGS(X)                                                                          \
  X(discoCapInterval,                thisDiscoCapInterval,                Real,   10,   2, true,  "5")          \
  X(discoCPUGFixedThreshCri,         thisDiscoCpuGFixedThreshCri,         Real,   0,    2, true,  "98")         \
  X(discoCPUGFixedThreshMaj,         thisDiscoCpuGFixedThreshMaj,         Real,   0,    2, true,  "96")         \
  X(discoCPUGFixedThreshMin,         thisDiscoCpuGFixedThreshMin,         Real,   0,    2, true,  "90")         \
  X(discoMEMGFixedThreshCri,         thisDiscoMemGFixedThreshCri,         Real,   0,    2, true,  "98")         \
  X(discoMEMGFixedThreshMaj,         thisDiscoMemGFixedThreshMaj,         Real,   0,    2, true,  "96")         \
  X(discoMEMGFixedThreshMin,         thisDiscoMemGFixedThreshMin,         Real,   0,    2, true,  "90")         \
  X(discoLoadAvg5minGFixedThreshCri, thisDiscoLoadAvg5minGFixedThreshCri, Real,   0,    2, true,  "200")        \
  X(discoLoadAvg5minGFixedThreshMaj, thisDiscoLoadAvg5minGFixedThreshMaj, Real,   0,    2, true,  "150")        \
  X(discoLoadAvg5minGFixedThreshMin, thisDiscoLoadAvg5minGFixedThreshMin, Real,   0,    2, true,  "100")        \
  X(discoFSGFixedThreshCri,          thisDiscoFSGFixedThreshCri,          Real,   0,    2, true,  "98")         \
  X(discoFSGFixedThreshMaj,          thisDiscoFSGFixedThreshMaj,          Real,   0,    2, true,  "96")         \
  X(discoFSGFixedThreshMin,          thisDiscoFSGFixedThreshMin,          Real,   0,    2, true,  "90")         \
  X(discoFSGMonitored,               thisDiscoFSGMonitored,               Text,   "",   0, true,  "/^$")        \
  X(discoPAutoThresholdRange,        thisDiscoPAutoThresholdRange,        Int,    0,    0, true,  "24")         \
  X(discoPAutoThreshCri,             thisDiscoPAutoThreshCri,             Real,   6,    2, false, "6")          \
  X(discoPAutoThreshMaj,             thisDiscoPAutoThreshMaj,             Real,   4,    2, false, "4")          \
  X(discoPAutoThreshMin,             thisDiscoPAutoThreshMin,             Real,   2,    2, false, "2")          \
  X(discoCPUPAutoThreshold,          thisDiscoCpuPAutoThreshold,          Switch, true, 0, true,  "true")       \
  X(discoMEMPAutoThreshold,          thisDiscoMemPAutoThreshold,          Switch, true, 0, true,  "true")       \
  X(discoSWAPPAutoThreshold,         thisDiscoSwapPAutoThreshold,         Switch, true, 0, true,  "true")       \
  X(discoIostatReadPAutoThreshold,   thisDiscoIostatReadPAutoThreshold,   Switch, true, 0, true,  "true")       \
  X(discoIostatWritePAutoThreshold,  thisDiscoIostatWritePAutoThreshold,  Switch, true, 0, true,  "true")       \
  X(discoCPUPFixedThreshCri,         thisDiscoCpuPFixedThreshCri,         Real,   0,    6, true,  "98")         \
  X(discoCPUPFixedThreshMaj,         thisDiscoCpuPFixedThreshMaj,         Real,   0,    6, true,  "96")         \
  X(discoCPUPFixedThreshMin,         thisDiscoCpuPFixedThreshMin,         Real,   0,    6, true,  "90")         \
  X(discoMEMPFixedThreshCri,         thisDiscoMemPFixedThreshCri,         Real,   0,    6, true,  ARDENTIS_NEVER) \
  X(discoMEMPFixedThreshMaj,         thisDiscoMemPFixedThreshMaj,         Real,   0,    6, true,  ARDENTIS_NEVER) \
  X(discoMEMPFixedThreshMin,         thisDiscoMemPFixedThreshMin,         Real,   0,    6, true,  ARDENTIS_NEVER) \
  X(discoSWAPPFixedThreshCri,        thisDiscoSwapPFixedThreshCri,        Real,   0,    6, true,  ARDENTIS_NEVER) \
  X(discoSWAPPFixedThreshMaj,        thisDiscoSwapPFixedThreshMaj,        Real,   0,    6, true,  ARDENTIS_NEVER) \
  X(discoSWAPPFixedThreshMin,        thisDiscoSwapPFixedThreshMin,        Real,   0,    6, true,  ARDENTIS_NEVER) \
  X(discoIostatReadPFixedThreshCri,  thisDiscoIostatReadPFixedThreshCri,  Real,   0,    6, true,  ARDENTIS_NEVER) \
  X(discoIostatReadPFixedThreshMaj,  thisDiscoIostatReadPFixedThreshMaj,  Real,   0,    6, true,  ARDENTIS_NEVER) \
  X(discoIostatReadPFixedThreshMin,  thisDiscoIostatReadPFixedThreshMin,  Real,   0,    6, true,  ARDENTIS_NEVER) \
  X(discoIostatWritePFixedThreshCri, thisDiscoIostatWritePFixedThreshCri, Real,   0,    6, true,  ARDENTIS_NEVER) \
  X(discoIostatWritePFixedThreshMaj, thisDiscoIostatWritePFixedThreshMaj, Real,   0,    6, true,  ARDENTIS_NEVER) \
  X(discoIostatWritePFixedThreshMin, thisDiscoIostatWritePFixedThreshMin, Real,   0,    6, true,  ARDENTIS_NEVER)
// clang-format on
