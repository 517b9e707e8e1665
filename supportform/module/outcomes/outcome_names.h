// Where the outcomes of support requests are kept, named once.
#ifndef SF_OUTCOME_NAMES_H_
#define SF_OUTCOME_NAMES_H_

namespace supportform::outcomes {

// One file per support request sent from this device, "<id>.json", mode
// 0600, in a directory only root may enter.
inline constexpr char kRequestHistoryDir[] = "/var/lib/veld/supportform/requests";
// The history keeps this many requests; opening one more drops the oldest.
inline constexpr int kRequestHistoryLimit = 200;

// A probe of a service: the TCP connection with its TLS handshake, then the
// whole of one request, each bounded, so that a check answers within a few
// seconds whatever the network does.
inline constexpr long kProbeConnectMillis = 3000;
inline constexpr long kProbeTotalMillis = 4000;

}  // namespace supportform::outcomes

#endif  // SF_OUTCOME_NAMES_H_
