// The support channel's settings keys, programs and scheduler app name,
// named once. The keys live in the system settings file (VELD_INFO_CONF).
#ifndef SUPPORTFORM_CHANNEL_NAMES_H_
#define SUPPORTFORM_CHANNEL_NAMES_H_

namespace supportform::channel {

// Lifetime of an opened channel in seconds; an optional device setting.
inline constexpr char kChannelIntervalKey[] = "support_channel_interval";
// Expiry of the open channel, seconds since the epoch; empty when closed.
inline constexpr char kChannelExpireKey[] = "support_channel_expire";

// The relay daemon that carries the channel ("--support on|off|status"),
// and its name as a system service.
inline constexpr char kRelayDaemon[] = "/usr/veld/sbin/veldrelayd";
inline constexpr char kRelayServiceName[] = "veldrelayd";

// What the scheduler runs at expiry, and the app name that marks its task.
inline constexpr char kChannelChecker[] = "/usr/veld/bin/veldsupportchannelchecker";
inline constexpr char kExpireTaskApp[] = "VELD.ULA.SupportChannel.Expire";

}  // namespace supportform::channel

#endif  // SUPPORTFORM_CHANNEL_NAMES_H_
