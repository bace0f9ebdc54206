// Every test process stops the client before static destruction.

#include "support/rpc/client_environment.h"
