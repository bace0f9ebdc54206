// Every test process stops the RPC client before static destruction.

#include "support/rpc/client_environment.h"

