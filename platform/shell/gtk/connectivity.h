#pragma once
// Tells hook when the network comes back or changes (GNetworkMonitor) and when the computer
// wakes from sleep (logind's PrepareForSleep on the system bus), until the watch is
// destroyed. On the UI thread only.

#include <functional>
#include <memory>

#include "platform/shell/shell.h"

namespace vestrel::shell::gtk {

class ConnectivityWatch;
std::shared_ptr<ConnectivityWatch> WatchConnectivity(std::function<void(ConnectivityEvent)> hook);

}  // namespace vestrel::shell::gtk
