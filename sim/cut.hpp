#pragma once
// Cutting an HTTP connection from inside a request handler, which never sees its socket.

namespace gorva::sim {

// Shuts down the TCP connection of this process between the two loopback ports, so the peer
// sees it close with no answer. False when no such connection is open.
bool CutConnection(int localPort, int remotePort);

}  // namespace gorva::sim
