// Fixed places of the device that the programs touch: the card, the access
// key file, the recorder service's queues and the access point's files.
// Everything here is the device's own and is never read from configuration;
// tests run the programs unchanged inside a sandbox that provides these paths.
#pragma once

namespace fixed_places {

inline constexpr char kCardDir[] = "/mnt/mmc";
inline constexpr char kKeyFile[] = "/tmp/Info.bin";

// Request queue (to the recorder service) and reply queue (from it).
inline constexpr int kRequestQueueKey = 1100;
inline constexpr int kReplyQueueKey = 1200;
// IPC_CREAT | 0666, octal 01666.
inline constexpr int kQueueFlags = 950;

inline constexpr char kHostapdName[] = "hostapd";
inline constexpr char kHostapdConf[] = "/opt/tarn-util/wifi/rtl_hostapd.conf";
inline constexpr char kSoundSuccess[] = "/opt/devo/g.wav";
inline constexpr char kSoundFailure[] = "/opt/devo/bbb.wav";

}  // namespace fixed_places
