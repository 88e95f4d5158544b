#include "engine/net/kcp/kcp_core.h"
