#pragma once
// The account service's peers as the engine wires them: each call finds the named resource's
// component in the resource registry's record (ResManager) and calls it, so a test that swaps a
// double into a record is heard. Installed by the first resource record the registry creates.

namespace algo {

// Installs the registry's form of algo::accountPeers(); idempotent, any thread.
void installResourceAccountPeers();

}  // namespace algo
