// The device sandbox's own places: where it puts its state dir and the
// command stand-ins inside the sandbox, and the files of the state dir that
// the launcher, the stand-ins and the tests' harness share. The device's own
// paths (card, key file, access point files) are in cgi/fixed_places.h.
#pragma once

namespace devbox {

// Inside the sandbox, under the private /opt: the state dir (also named by
// $EMULATION_STATE), the stand-ins (first on PATH) and the services' ready files.
inline constexpr char kInsideState[] = "/opt/.devbox/state";
inline constexpr char kInsideBin[] = "/opt/.devbox/bin";
inline constexpr char kInsideRun[] = "/opt/.devbox/run";

// In the state dir: the folders bound at /mnt/mmc and /tmp, one line per
// stand-in call, the count of kill commands the daemon survives, and the
// processes still running when the command ended.
inline constexpr char kCardFolder[] = "mmc";
inline constexpr char kTmpFolder[] = "tmp";
inline constexpr char kCallLog[] = "calls.log";
inline constexpr char kSurviveFile[] = "survive";
inline constexpr char kRunningAfterLog[] = "running-after.log";

}  // namespace devbox
