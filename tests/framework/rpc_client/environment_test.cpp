// Every test process stops the RPC client before static destruction.

#include "support/rpc/client_environment.h"

TAVRIN_STOP_RPC_CLIENT_AT_EXIT()
