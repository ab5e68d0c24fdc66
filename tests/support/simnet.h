// Simulated networks shared by the tests of the network readers and of the
// simulated tools, so that both sides read the same picture.
#pragma once

#include "sim/state.h"

namespace velor::test {

// The pid of the engine that owns utun243 in tunnelledNetwork().
inline constexpr int kEnginePid = 4242;
// The pid of another VPN client that owns utun4 in tunnelledNetwork().
inline constexpr int kOtherVPNPid = 777;

// The default Mac (home Wi-Fi on en0, 192.168.1.10 behind 192.168.1.1) while
// connected: the engine's tun utun243 (172.19.5.1/30) carries both halves of
// the address space, the system DNS points at 203.0.113.53, and another VPN
// client on utun4 (10.8.0.2) has split DNS for corp.example at 10.0.0.53,
// mirrored by the redirection.
sim::State tunnelledNetwork();

}  // namespace velor::test
