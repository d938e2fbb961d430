#pragma once
// A certificate for the app's loopback origin, made fresh at each launch: the web view
// trusts exactly this certificate for this run, so no key outlives the process and none
// is ever written anywhere.

#include "platform/base/result.h"
#include "platform/http/tls_identity.h"

namespace vestrel::http {

// An EC P-256 key and a self-signed certificate for 127.0.0.1 (subject CN and SAN IP),
// valid from an hour ago (clocks a little apart) to a few days ahead.
Result<TlsIdentity> MakeLoopbackIdentity();

}  // namespace vestrel::http
